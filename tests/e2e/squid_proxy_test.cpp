// Uploads through a real corporate-style proxy: Debian's squid with Basic
// authentication, a CONNECT policy and an https port, in front of the fake
// blob service under a name only squid resolves (blob.test). The built
// program runs against it where its lines and exit status matter; the
// failures that are retried run in process with short retry delays (each
// case in a process of its own, as the proxy variables are read once).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "blobstore/blob_client.h"
#include "blobstore/errors.h"
#include "blobstore/pipeline.h"
#include "blobstore/staged_upload.h"
#include "fault_support.h"
#include "support/squid.h"
#include "support/string_reader.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "fendrel";
// Every character that must be percent-encoded in a URL's password, and a
// colon, which need not be.
constexpr std::string_view kPassword = "Pw@sq/d:7#?%x";
constexpr std::string_view kPasswordEncoded = "Pw%40sq%2Fd:7%23%3F%25x";

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The container URL on blob.test at the fake service's port.
std::string storage_url(const FakeService& fake, const std::string& host = "blob.test") {
  return "https://" + host + ":" + std::to_string(fake.port()) + "/" + std::string(kContainer) +
         "?sv=2020-10-02&se=2030-01-01T00%3A00%3A00Z&sr=c&sp=cw&sig=" + std::string(kSig);
}

// "http://USER:PASSWORD@127.0.0.1:PORT", the password percent-encoded.
std::string with_login(const std::string& proxy_url, std::string_view password_encoded = kPasswordEncoded) {
  const std::size_t slashes = proxy_url.find("://") + 3;
  return proxy_url.substr(0, slashes) + std::string(kUser) + ":" + std::string(password_encoded) + "@" +
         proxy_url.substr(slashes);
}

void expect_no_password(const std::string& text) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find(kPasswordEncoded), std::string::npos) << text;
  EXPECT_EQ(text.find("Pw%40"), std::string::npos) << text;
}

class SquidProxy : public ::testing::Test {
 protected:
  SquidProxy()
      : certs_({"blob.test", "refused.test"}),
        fake_(FakeServiceOptions{certs_.cert_file(), certs_.key_file()}),
        squid_(SquidOptions{.user = std::string(kUser),
                            .password = std::string(kPassword),
                            .hosts = {"blob.test"},
                            .refused_hosts = {"refused.test"},
                            .tls_cert = certs_.cert_file(),
                            .tls_key = certs_.key_file()}) {}

  ProgramResult upload(const std::string& file, const std::string& https_proxy,
                       const std::string& variable = "HTTPS_PROXY") {
    return run_upload(storage_url(fake_), file,
                      {{variable, https_proxy}, {"SSL_CERT_FILE", certs_.ca_file()}, {"FENDRELUPLOAD_LOG", "all"}});
  }

  TestCertificates certs_;
  FakeService fake_;
  Squid squid_;
  ScratchDir dir_;
};

TEST_F(SquidProxy, UploadThroughTheProxyWithThePasswordShownNowhere) {
  // Two blocks in flight: two tunnels through squid.
  const std::string content = pattern_bytes(20 * kMiB + 5);
  const std::string file = dir_.write("through-squid.bin", content);
  const ProgramResult r = upload(file, with_login(squid_.http_url()), "https_proxy");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(only_blob_is(fake_, content));
  expect_no_password(r.err);
  expect_no_password(r.out);
  // The log says which proxy each request used, and where it was named.
  EXPECT_NE(r.err.find("Proxy: through proxy " + squid_.http_url() + " (https_proxy)\n"), std::string::npos) << r.err;
  EXPECT_GE(count_of(squid_.access_log_with("TCP_TUNNEL/200"), "TCP_TUNNEL/200"), 1) << squid_.access_log();
}

TEST_F(SquidProxy, UploadThroughAnHttpsProxyVerifiedWithSslCertFile) {
  const std::string content = pattern_bytes(3 * kMiB);
  const std::string file = dir_.write("https-proxy.bin", content);
  const ProgramResult r = upload(file, with_login(squid_.https_url()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(only_blob_is(fake_, content));
  expect_no_password(r.err);
  EXPECT_NE(r.err.find("Proxy: through proxy " + squid_.https_url() + " (HTTPS_PROXY)\n"), std::string::npos);
}

// A wrong password is tried once, by one block, and the upload ends there:
// no retry, no second tunnel, the proxy named.
TEST_F(SquidProxy, WrongPasswordIsTriedOnceAndNamesTheProxy) {
  const std::string file = dir_.write("wrong-password.bin", pattern_bytes(kMiB));
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = upload(file, with_login(squid_.http_url(), "not-the-Pw%40"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find("Uploading blob: write error: ===== INTERNAL ERROR =====\nPut \"https://blob.test:" +
                       std::to_string(fake_.port()) + "/"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\": proxy " + squid_.http_url() +
                              " (HTTPS_PROXY): the proxy refused the credentials (407 Proxy Authentication "
                              "Required)\n"))
      << r.err;
  EXPECT_EQ(count_of(squid_.access_log_with("TCP_DENIED/407"), "TCP_DENIED/407"), 1) << squid_.access_log();
  EXPECT_LT(took, 3s) << "a retry waits at least 3.2 seconds";
  EXPECT_TRUE(fake_.requests().empty());
  expect_no_password(r.err);
}

// An http upload goes to the proxy in absolute form, without a tunnel: its
// 407 is the answer to the request itself, and just as final.
TEST_F(SquidProxy, WrongPasswordForAnAbsoluteFormRequestIsTriedOnce) {
  FakeService plain;
  const std::string url = "http://blob.test:" + std::to_string(plain.port()) + "/" + std::string(kContainer) +
                          "?sv=2020-10-02&se=2030-01-01T00%3A00%3A00Z&sr=c&sp=cw&sig=" + std::string(kSig);
  const std::string file = dir_.write("wrong-password-plain.bin", pattern_bytes(kMiB));
  const ProgramResult r = run_upload(url, file, {{"HTTP_PROXY", with_login(squid_.http_url(), "not-the-Pw%40")}});
  ASSERT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\": proxy " + squid_.http_url() +
                              " (HTTP_PROXY): the proxy refused the credentials (407 Proxy Authentication "
                              "Required)\n"))
      << r.err;
  EXPECT_EQ(count_of(squid_.access_log_with("TCP_DENIED/407"), "TCP_DENIED/407"), 1) << squid_.access_log();
  EXPECT_TRUE(plain.requests().empty());
  expect_no_password(r.err);
}

// With two blocks ready at once, only the first asks the proxy until it
// has taken the credentials: one refusal ends the upload, no other tunnel
// is tried.
TEST_F(SquidProxy, WrongPasswordEndsEveryBlockInFlight) {
  const std::string file = dir_.write("wrong-password-two.bin", pattern_bytes(40 * kMiB));
  const ProgramResult r = upload(file, with_login(squid_.http_url(), "wrong"));
  ASSERT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find("the proxy refused the credentials (407 Proxy Authentication Required)"), std::string::npos);
  EXPECT_EQ(count_of(squid_.access_log_with("TCP_DENIED/407"), "TCP_DENIED/407"), 1) << squid_.access_log();
}

// Proxy URLs a user may well write, each refused at once in one line that
// names the variable and shows no password; squid never hears of them.
TEST_F(SquidProxy, UnparsableProxyUrlFailsAtOnceWithoutThePassword) {
  const std::string file = dir_.write("bad-proxy-url.bin", "a small file");
  const std::string port = std::to_string(squid_.http_port());
  struct Case {
    std::string variable;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://fendrel:Pw@sq@127.0.0.1:" + port,
       "HTTPS_PROXY \"http://fendrel:REDACTED@127.0.0.1:" + port +
           "\": the password holds \"@\", which must be written %40"},
      {"https_proxy", "http://fendrel:Pw/sq@127.0.0.1:" + port,
       "https_proxy \"http://fendrel:REDACTED@127.0.0.1:" + port +
           "\": the password holds \"/\", which must be written %2F"},
      {"HTTPS_PROXY", "fendrel:Pw sq@127.0.0.1:" + port,
       "HTTPS_PROXY \"fendrel:REDACTED@127.0.0.1:" + port +
           "\": the password holds a space, which must be written %20"},
      {"HTTPS_PROXY", "http://fendrel:Pwsq1234@127.0.0.1:99999",
       "HTTPS_PROXY \"http://fendrel:REDACTED@127.0.0.1:99999\": the port \"99999\" is not a number from 1 to 65535"},
      // The password typed without "@" and the host: no port, and not shown.
      {"HTTPS_PROXY", "http://fendrel:Pwsq1234",
       "HTTPS_PROXY \"http://fendrel:REDACTED\": the port is not a number from 1 to 65535"},
      {"HTTPS_PROXY", "fendrel:Pwsq1234", "HTTPS_PROXY \"fendrel:REDACTED\": the port is not a number from 1 to 65535"},
      // libcurl would send the password cut at its NUL byte.
      {"HTTPS_PROXY", "http://fendrel:Pw%00sq1234@127.0.0.1:" + port,
       "HTTPS_PROXY \"http://fendrel:REDACTED@127.0.0.1:" + port +
           "\": the password holds %00, a NUL byte, which cannot be sent"},
      {"HTTPS_PROXY", "ftp://fendrel:Pwsq1234@127.0.0.1:" + port,
       "HTTPS_PROXY \"ftp://fendrel:REDACTED@127.0.0.1:" + port +
           "\": unsupported proxy scheme \"ftp\" (use http, https, socks4, socks4a, socks5 or socks5h)"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = upload(file, c.value, c.variable);
    EXPECT_EQ(r.exit_status, 1) << c.value;
    EXPECT_EQ(r.err, "Reading proxy settings: " + c.line + "\n") << c.value;
    EXPECT_EQ(r.err.find("Pw"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.value;
  }
  EXPECT_EQ(squid_.access_log().find("CONNECT"), std::string::npos) << squid_.access_log();
}

// Squid stopped while a block waits for its answer and started again: the
// retry goes through the proxy anew, and the upload completes.
TEST_F(SquidProxy, ProxyRestartedDuringTheUploadIsSurvived) {
  std::once_flag once;
  std::thread restart;
  fake_.set_script([&](const RecordedRequest& request) -> std::optional<Action> {
    if (!is_put_block(request) || block_number(request) != 1) return std::nullopt;
    std::call_once(once, [&] {
      restart = std::thread([&] {
        squid_.stop();
        std::this_thread::sleep_for(500ms);
        squid_.start();
      });
    });
    // The first try's answer comes after squid has dropped the tunnel.
    if (request.attempt == 1) {
      Action late;
      late.delay = 3000ms;
      return late;
    }
    return std::nullopt;
  });
  const std::string content = pattern_bytes(4 * kMiB + 3);
  const std::string file = dir_.write("restart.bin", content);
  const ProgramResult r = upload(file, with_login(squid_.http_url()));
  if (restart.joinable()) restart.join();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(only_blob_is(fake_, content));
  EXPECT_GE(tries_of_block(fake_, 1).size(), 2u);
  expect_no_password(r.err);
}

// In process, with retry delays of milliseconds: failures that are retried.
class SquidInProcess : public SquidProxy {
 protected:
  void SetUp() override {
    static int cases_in_this_process = 0;
    if (++cases_in_this_process > 1) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                          "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(v);
    }
  }

  Expected<blobstore::CommitResult> upload_in_process(const std::string& url) {
    blobstore::PipelineOptions options;
    options.retry.retry_delay = 10ms;
    options.retry.max_retry_delay = 50ms;
    options.log_enabled = false;
    blobstore::ContainerClient container(url, blobstore::Pipeline::create(options));
    auto blob = container.blob_client("b");
    if (!blob) return fail(blob.error());
    StringReader reader(pattern_bytes(kMiB + 1));
    return blobstore::upload_staged_blocks(*blob, reader, kMiB, 1);
  }
};

TEST_F(SquidInProcess, ConnectRefusedByPolicyNamesTheProxyAndTheTunnel) {
  setenv("HTTPS_PROXY", with_login(squid_.http_url()).c_str(), 1);
  setenv("SSL_CERT_FILE", certs_.ca_file().c_str(), 1);
  auto result = upload_in_process(storage_url(fake_, "refused.test"));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().text();
  EXPECT_TRUE(text.ends_with(": proxy " + squid_.http_url() +
                             " (HTTPS_PROXY): the proxy refused the tunnel to refused.test:" +
                             std::to_string(fake_.port()) + " (403 Forbidden)"))
      << text;
  // A refusal by policy is retried like any transport failure: four tries
  // (libcurl may ask twice in one try).
  EXPECT_GE(count_of(squid_.access_log_with("TCP_DENIED/403", 4), "TCP_DENIED/403"), 4) << squid_.access_log();
  expect_no_password(text);
}

TEST_F(SquidInProcess, HttpsProxyWithAnUntrustedCertificateIsNamed) {
  TestCertificates other;
  setenv("HTTPS_PROXY", with_login(squid_.https_url()).c_str(), 1);
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  auto result = upload_in_process(storage_url(fake_));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().text();
  EXPECT_NE(text.find(": proxy " + squid_.https_url() + " (HTTPS_PROXY): the proxy's certificate is not trusted ("),
            std::string::npos)
      << text;
  EXPECT_EQ(squid_.access_log().find("CONNECT"), std::string::npos) << "nothing may be sent to an untrusted proxy";
  expect_no_password(text);
}

TEST_F(SquidInProcess, StoppedProxyCannotBeConnectedTo) {
  setenv("HTTPS_PROXY", with_login(squid_.http_url()).c_str(), 1);
  squid_.stop();
  auto result = upload_in_process(storage_url(fake_));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().text();
  EXPECT_NE(text.find(": proxy " + squid_.http_url() + " (HTTPS_PROXY): could not connect to the proxy ("),
            std::string::npos)
      << text;
  expect_no_password(text);
}

}  // namespace
}  // namespace fendrel::test
