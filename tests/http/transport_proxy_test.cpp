// The proxy variables as the transport reads them. They are read once per
// process, and each case runs in a process of its own, so every case sets
// them before its first request.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "fake_service.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "proxy_server.h"
#include "slow_link_server.h"

namespace fendrel::http {
namespace {

using test::Action;
using test::FakeService;
using test::RecordedRequest;

Expected<Response> put(Transport& transport, const std::string& url) {
  auto request = make_request("PUT", url);
  EXPECT_TRUE(request.has_value());
  static const std::string body = "abc";
  attach_body(*request, std::as_bytes(std::span(body)), "text/plain");
  return transport.round_trip(*request);
}

class ProxyFromEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    static int cases_in_this_process = 0;
    if (++cases_in_this_process > 1) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
  }

  ProxyFromEnvironment() {
    proxy_.set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::reply_with(200, "OK"); });
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
  }
  FakeService proxy_;
};

TEST_F(ProxyFromEnvironment, UpperCaseHttpProxyIsUsed) {
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  auto transport = make_curl_transport();
  auto response = put(*transport, "http://far-away.test/c/x?sig=s");
  ASSERT_TRUE(response.has_value()) << response.error().text();
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://far-away.test/c/x?sig=s");
}

TEST_F(ProxyFromEnvironment, LowerCaseWhenUpperIsEmpty) {
  setenv("HTTP_PROXY", "", 1);
  setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  auto transport = make_curl_transport();
  ASSERT_TRUE(put(*transport, "http://far-away.test/c/y").has_value());
  ASSERT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(ProxyFromEnvironment, LoopbackAndNoProxyHostsGoDirect) {
  FakeService direct;
  direct.set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::reply_with(200, "OK"); });
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  setenv("NO_PROXY", "skip.test", 1);
  auto transport = make_curl_transport();

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto response = put(*transport, "http://" + host + ":" + std::to_string(direct.port()) + "/c/z");
    ASSERT_TRUE(response.has_value()) << host << ": " << response.error().text();
  }
  EXPECT_EQ(direct.requests().size(), 2u);

  // Not sent to the proxy, so the name must resolve, and it does not.
  auto skipped = put(*transport, "http://skip.test/c/z");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_NE(skipped.error().find<TransportError>(), nullptr);
  EXPECT_TRUE(proxy_.requests().empty());
}

// One NO_PROXY list, a request per row. The proxy reaches every name on
// 127.0.0.1; without it the made-up names do not resolve, so a request that
// went direct fails to resolve its host and the proxy never hears of it.
TEST_F(ProxyFromEnvironment, NoProxyEntriesWithAPortApplyToThatPortOnly) {
  test::ProxyServer proxy;
  FakeService listed;  // the port named in NO_PROXY
  FakeService other;   // any other port
  for (FakeService* s : {&listed, &other}) {
    s->set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::reply_with(200, "OK"); });
  }
  const std::string l = std::to_string(listed.port());
  const std::string o = std::to_string(other.port());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", ("blob.test:" + l + ", elsewhere.test:1 .suffix.test,plain.test:80").c_str(), 1);
  auto transport = make_curl_transport();

  struct Case {
    std::string url;
    std::string proxy_line;  // empty: the request must go direct
  };
  const Case cases[] = {
      {"http://blob.test:" + l + "/c/x", ""},
      {"http://a.blob.test:" + l + "/c/x", ""},
      {"https://blob.test:" + l + "/c/x", ""},
      {"http://blob.test:" + o + "/c/x", "PUT http://blob.test:" + o + "/c/x HTTP/1.1"},
      {"https://blob.test:" + o + "/c/x", "CONNECT blob.test:" + o + " HTTP/1.1"},
      {"http://elsewhere.test:" + o + "/c/x", "PUT http://elsewhere.test:" + o + "/c/x HTTP/1.1"},
      {"http://a.suffix.test:" + o + "/c/x", ""},
      {"http://plain.test/c/x", ""},
      {"https://plain.test/c/x", "CONNECT plain.test:443 HTTP/1.1"},
  };
  for (const Case& c : cases) {
    const std::size_t lines_before = proxy.request_lines().size();
    auto response = put(*transport, c.url);
    const std::vector<std::string> lines = proxy.request_lines();
    if (c.proxy_line.empty()) {
      EXPECT_EQ(lines.size(), lines_before) << c.url << " went through the proxy";
      ASSERT_FALSE(response.has_value()) << c.url;
      EXPECT_NE(response.error().text().find("resolve host"), std::string::npos)
          << c.url << ": " << response.error().text();
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1) << c.url << " did not go through the proxy";
      EXPECT_EQ(lines.back(), c.proxy_line);
    }
  }
  // The plain requests through the proxy arrived.
  EXPECT_EQ(other.requests().size(), 2u);
  EXPECT_TRUE(listed.requests().empty());
}

// A proxy that asks only for a scheme other than Basic is told apart by
// the scheme's name, for a tunnel and for an absolute-form request alike;
// neither is worth another try, and the password goes in no text.
TEST_F(ProxyFromEnvironment, AProxyAskingForAnotherSchemeIsNamedWithIt) {
  proxy_.set_script([](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(407, "Proxy Authentication Required",
                              {{"Proxy-Authenticate", "NTLM"}, {"Proxy-Authenticate", "Negotiate, NTLM"}});
  });
  const std::string proxy = "http://dom%5Cann:Secret%40pw@127.0.0.1:" + std::to_string(proxy_.port());
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  const std::string said = ": proxy http://127.0.0.1:" + std::to_string(proxy_.port()) +
                           " ({}): the proxy refused the credentials (407 Proxy Authentication Required): it asks "
                           "for NTLM or Negotiate authentication only, and fendrelupload offers Basic only";
  for (const auto& [url, variable] : {std::pair{"https://far-away.test/c/x?sig=s", "HTTPS_PROXY"},
                                      std::pair{"http://far-away.test/c/x?sig=s", "HTTP_PROXY"}}) {
    auto transport = make_curl_transport();  // each its own: a refusal closes a transport to the proxy
    auto response = put(*transport, url);
    ASSERT_FALSE(response.has_value()) << url;
    const auto* failure = response.error().find<TransportError>();
    ASSERT_NE(failure, nullptr) << response.error().text();
    EXPECT_FALSE(failure->retriable());
    std::string want = said;
    want.replace(want.find("{}"), 2, variable);
    EXPECT_TRUE(response.error().text().ends_with(want)) << response.error().text() << "\nwanted " << want;
    EXPECT_EQ(response.error().text().find("Secret"), std::string::npos);
    // Refused once, the proxy is not asked again by this transport.
    const std::size_t asked = proxy_.requests().size();
    EXPECT_FALSE(put(*transport, url).has_value());
    EXPECT_EQ(proxy_.requests().size(), asked) << url;
  }
  const auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // Basic credentials went along, decoded from the URL: "dom\\ann:Secret@pw".
  EXPECT_EQ(seen[1].header("Proxy-Authorization"), "Basic ZG9tXGFubjpTZWNyZXRAcHc=");
}

// An https proxy that refuses an http request's credentials before it has
// read the body, and closes (with a FIN or a reset): the 407 arrives while
// libcurl is still sending, and libcurl may leave it unread (over TLS it
// mostly does when the reset follows; through a plain proxy it can, on a
// real link). It is still the proxy's refusal, not the service's answer:
// worded as the proxy's, not retried, and the proxy is not asked again. The
// answer races the sending, so each ending runs on a few transports.
TEST_F(ProxyFromEnvironment, AnEarly407ToAnHttpRequestIsTheProxysRefusal) {
  test::TestCertificates certs;
  FakeService proxy(test::FakeServiceOptions{certs.cert_file(), certs.key_file()});
  std::atomic<bool> reset = false;
  proxy.set_script([&reset](const RecordedRequest&) -> std::optional<Action> {
    test::Reply refusal{407, "Proxy Authentication Required", {{"Proxy-Authenticate", "Basic realm=\"corp\""}}, {}};
    return Action::answer_early_and_close(refusal, reset.load());
  });
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  const std::string port = std::to_string(proxy.port());
  setenv("HTTP_PROXY", ("https://ann:Secret1@127.0.0.1:" + port).c_str(), 1);
  const std::string want = ": proxy https://127.0.0.1:" + port +
                           " (HTTP_PROXY): the proxy refused the credentials (407 Proxy Authentication Required)";
  // Far more than the socket buffers hold: the refusal comes mid-body.
  const std::string body(32 * 1024 * 1024, 'b');
  for (const bool ending_with_reset : {false, true}) {
    reset = ending_with_reset;
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE(testing::Message() << (ending_with_reset ? "reset" : "FIN") << ", run " << run);
      auto transport = make_curl_transport();
      auto request = make_request("PUT", "http://far-away.test/c/x?sig=s");
      ASSERT_TRUE(request.has_value());
      attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
      const std::size_t asked = proxy.requests().size();
      auto response = transport->round_trip(*request);
      ASSERT_FALSE(response.has_value()) << "status " << response->status;
      const auto* failure = response.error().find<TransportError>();
      ASSERT_NE(failure, nullptr) << response.error().text();
      EXPECT_FALSE(failure->retriable());
      EXPECT_TRUE(response.error().text().ends_with(want)) << response.error().text();
      EXPECT_EQ(response.error().text().find("Secret1"), std::string::npos);
      EXPECT_FALSE(transport->round_trip(*request).has_value());
      EXPECT_EQ(proxy.requests().size(), asked + 1) << "the proxy was asked again";
    }
  }
}

// Run in a child in a network namespace of its own, where no interface is
// up: the name server cannot be asked, so the proxy's name cannot resolve
// and nothing leaves the machine. A user namespace makes that possible
// without root (the child has one thread, as unshare needs; so does the
// parent, which starts no thread before the fork, as a sanitizer wants).
TEST(ProxyOutOfReach, AProxyWhoseNameDoesNotResolveIsNamed) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const int flags = ::geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    std::string text = "cannot make a network namespace";
    if (::unshare(flags) == 0) {
      setenv("HTTPS_PROXY", "http://ann:Secret1@proxy.invalid:3128", 1);
      auto transport = make_curl_transport();
      auto response = put(*transport, "https://far-away.test/c/x");
      text = response ? "the request succeeded" : response.error().text();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(text.ends_with("\": proxy http://proxy.invalid:3128 (HTTPS_PROXY): could not resolve the proxy's host"))
      << text;
  EXPECT_EQ(text.find("Secret1"), std::string::npos) << text;
}

TEST_F(ProxyFromEnvironment, HttpsRequestsIgnoreTheHttpProxy) {
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  auto transport = make_curl_transport();
  auto response = put(*transport, "https://far-away.test/c/x");
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(proxy_.requests().empty());
}

// Behind a proxy, the link measured for stalls is the one to the proxy: a
// proxy that takes the block at 8 KiB/s through a small receive buffer keeps
// the try alive, though the whole block was handed to the kernel at once.
TEST_F(ProxyFromEnvironment, ASlowProxyIsNotAStall) {
  test::SlowLinkServer slow_proxy(test::slow_reader(8 * 1024));
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(slow_proxy.port())).c_str(), 1);
  auto transport = make_curl_transport(TransportOptions{.stall_limit = std::chrono::seconds(3)});
  auto request = make_request("PUT", "http://far-away.test/c/slow?sig=s");
  ASSERT_TRUE(request.has_value());
  const std::string body(64 * 1024, 'b');
  attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
  auto response = transport->round_trip(*request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  const auto seen = slow_proxy.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://far-away.test/c/slow?sig=s");
  EXPECT_EQ(seen[0].body_read, static_cast<std::int64_t>(body.size()));
}

}  // namespace
}  // namespace fendrel::http
