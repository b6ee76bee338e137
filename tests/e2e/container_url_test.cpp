// The built uploader on container URLs it must refuse before sending
// anything, and on the proxy choice that NO_PROXY entries with a port make
// (through a loopback proxy that reaches the fake service under a made-up
// host name).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/fault_support.h"
#include "support/proxy_server.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

const std::string kSas = "sv=2020-10-02&sr=c&sp=cw&sig=" + std::string(kSig);

// Authorities outside RFC 3986's grammar end the run at blob-client
// creation: at once, with no request and no progress line. The user
// information and port are chosen so that a lenient reading would reach the
// fake service.
TEST(MalformedAuthority, EndsAtBlobClientCreationWithoutSending) {
  FakeService fake;
  ScratchDir dir;
  const std::string file = dir.write("a.txt", "some content\n");
  const std::string p = std::to_string(fake.port());
  struct Case {
    std::string authority;
    std::string fault;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p + ":9", "invalid port \":" + p + ":9\" after host"},
      {"127.0.0.1:9:" + p, "invalid port \":9:" + p + "\" after host"},
      {"127.0.0.1::" + p, "invalid port \"::" + p + "\" after host"},
      {"127.0.0.1:" + p + "x", "invalid port \":" + p + "x\" after host"},
      {"a@b@127.0.0.1:" + p, "invalid character \"@\" in user information"},
      {"a@@127.0.0.1:" + p, "invalid character \"@\" in user information"},
      {"u[1]@127.0.0.1:" + p, "invalid character \"[\" in user information"},
      {"[127.0.0.1]:" + p, "invalid IP address \"[127.0.0.1]\" in host"},
      {"127.0.0.1]:" + p, "invalid character \"]\" in host name"},
      {"[::1]" + p, "invalid character \"" + p.substr(0, 1) + "\" after host"},
  };
  for (const Case& c : cases) {
    const std::string container = "http://" + c.authority + "/" + std::string(kContainer);
    const auto started = Clock::now();
    ProgramResult r = run_upload(container + "?" + kSas, file);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.err, "Creating blob client: parse URL \"" + container + "\": " + c.fault + "\n");
    EXPECT_EQ(r.out, "") << c.authority;
    EXPECT_EQ(r.exit_status, 1) << c.authority;
    // A retry would first wait over 3 s; the run itself is a process start,
    // which a loaded machine under the sanitizers can stretch well past 1 s.
    EXPECT_LT(took, 3s) << c.authority;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// NO_PROXY names the service's host with a port: requests to that port go
// direct (where the made-up name does not resolve), requests to any other
// port go through the proxy.
TEST(NoProxyWithPort, OnlyThatPortGoesDirect) {
  FakeService fake;
  ProxyServer proxy;
  ScratchDir dir;
  const std::string content = pattern_bytes(1000);
  const std::string file = dir.write("a.txt", content);
  const std::string url =
      "http://blob.test:" + std::to_string(fake.port()) + "/" + std::string(kContainer) + "?" + kSas;

  // Another port listed: through the proxy, and the upload completes.
  ProgramResult through =
      run_upload(url, file, {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "blob.test:" + std::to_string(proxy.port())}});
  EXPECT_EQ(through.exit_status, 0) << through.err;
  EXPECT_TRUE(is_success_line(through.err)) << through.err;
  EXPECT_TRUE(only_blob_is(fake, content));
  ASSERT_FALSE(proxy.request_lines().empty());
  EXPECT_TRUE(proxy.request_lines()[0].starts_with("PUT http://blob.test:" + std::to_string(fake.port()) + "/"))
      << proxy.request_lines()[0];

  // The service's own port listed: direct. The name does not resolve, and
  // the tries that follow are cut short once the log has shown the first.
  const std::size_t seen = fake.requests().size();
  const std::size_t relayed = proxy.request_lines().size();
  ProgramOptions options;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "http_proxy", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    options.env[v] = std::nullopt;
  }
  options.env["HTTP_PROXY"] = proxy.url();
  options.env["NO_PROXY"] = "elsewhere.test, blob.test:" + std::to_string(fake.port());
  options.env["FENDRELUPLOAD_LOG"] = "all";
  options.timeout = 3s;
  ProgramResult direct = run_program({FENDREL_TEST_BINARY, "--url=" + url, file}, options);
  EXPECT_NE(direct.err.find("resolve host: blob.test"), std::string::npos) << direct.err;
  EXPECT_EQ(proxy.request_lines().size(), relayed);
  EXPECT_EQ(fake.requests().size(), seen);
}

}  // namespace
}  // namespace fendrel::test
