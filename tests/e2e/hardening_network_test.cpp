// Uploads through bad networks, in process with short retry delays: a
// server certificate from an unknown authority or for another host, a
// redirect loop, a connection lost mid-response, and the proxy from the environment (through a loopback
// proxy that reaches the fake service under a made-up host name) with and
// without NO_PROXY. Each case needs a process of its own (the proxy
// variables are read once per process); ctest runs them so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "blobstore/blob_client.h"
#include "blobstore/pipeline.h"
#include "blobstore/staged_upload.h"
#include "e2e/fault_support.h"
#include "support/proxy_server.h"
#include "support/string_reader.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;
using blobstore::ContainerClient;
using blobstore::PipelineOptions;

// Uploads `content` as blob "b" of the container at `url`, retrying after
// 10 ms instead of seconds.
Expected<blobstore::CommitResult> upload(const std::string& url, const std::string& content) {
  PipelineOptions options;
  options.retry.retry_delay = 10ms;
  options.retry.max_retry_delay = 50ms;
  options.log_enabled = false;
  ContainerClient container(url, blobstore::Pipeline::create(options));
  auto blob = container.blob_client("b");
  if (!blob) return fail(blob.error());
  StringReader reader(content);
  return blobstore::upload_staged_blocks(*blob, reader, kMiB, 1);
}

// The container URL on `host` at the fake service's port.
std::string url_on(const FakeService& fake, const std::string& scheme, const std::string& host) {
  return scheme + "://" + host + ":" + std::to_string(fake.port()) + "/" + std::string(kContainer) +
         "?sv=2020-10-02&sr=c&sp=cw&sig=" + std::string(kSig);
}

class BadNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases_in_this_process = 0;
    if (++cases_in_this_process > 1) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                          "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(v);
    }
  }

  // The upload failed with an error that names `fragment`, shows no
  // signature, and the service committed nothing.
  void expect_failed(const Expected<blobstore::CommitResult>& result, const FakeService& fake,
                     const std::string& fragment) {
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().text();
    EXPECT_NE(text.find(fragment), std::string::npos) << text;
    EXPECT_EQ(text.find(kSig), std::string::npos) << text;
    EXPECT_EQ(count_block_lists(fake), 0);
    EXPECT_TRUE(fake.blob_paths().empty());
  }

  const std::string content_ = pattern_bytes(kMiB + 17);
};

TEST_F(BadNetwork, CertificateOfAnUnknownAuthorityIsRefused) {
  TestCertificates certs;
  FakeService fake(FakeServiceOptions{certs.cert_file(), certs.key_file()});
  // Trusts another authority only.
  TestCertificates other;
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  auto result = upload(url_on(fake, "https", "127.0.0.1"), content_);
  expect_failed(result, fake, "certificate");
  EXPECT_TRUE(fake.requests().empty()) << "nothing may be sent to an untrusted server";
}

TEST_F(BadNetwork, CertificateForAnotherHostIsRefused) {
  TestCertificates certs;
  FakeService fake(FakeServiceOptions{certs.cert_file(), certs.key_file()});
  ProxyServer proxy;
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // The certificate names 127.0.0.1 and localhost; the proxy takes the
  // connection for blob.test there.
  auto result = upload(url_on(fake, "https", "blob.test"), content_);
  expect_failed(result, fake, "certificate");
  EXPECT_TRUE(fake.requests().empty()) << "nothing may be sent to a server of another name";
  auto lines = proxy.request_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "CONNECT blob.test:" + std::to_string(fake.port()) + " HTTP/1.1");
}

TEST_F(BadNetwork, HttpProxyFromTheEnvironmentCarriesTheUpload) {
  FakeService fake;
  ProxyServer proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto result = upload(url_on(fake, "http", "blob.test"), content_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::string prefix =
      "PUT http://blob.test:" + std::to_string(fake.port()) + "/" + std::string(kContainer) + "/b?";
  auto lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 3u) << "two blocks and the block list";
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_TRUE(only_blob_is(fake, content_));
}

// The first response is lost partway through its head, inside its status
// line or after it (a "201 Created" whose head never ended is no answer):
// the block is sent again and the blob is whole.
class ConnectionLostMidHead : public BadNetwork, public ::testing::WithParamInterface<long long> {};

TEST_P(ConnectionLostMidHead, IsRetried) {
  FakeService fake;
  ProxyServer proxy(/*cut_first_response_after=*/GetParam());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto result = upload(url_on(fake, "http", "blob.test"), content_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(tries_of_block(fake, 0).size(), 2u);
  EXPECT_TRUE(only_blob_is(fake, content_));
}

INSTANTIATE_TEST_SUITE_P(BadNetwork, ConnectionLostMidHead, ::testing::Values(20LL, 40LL),
                         [](const ::testing::TestParamInfo<long long>& p) {
                           return p.param == 20 ? std::string("InStatusLine") : std::string("AfterStatusLine");
                         });

TEST_F(BadNetwork, NoProxyHostGoesDirect) {
  FakeService fake;
  ProxyServer proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "blob.test", 1);
  // Direct, the made-up name does not resolve.
  auto result = upload(url_on(fake, "http", "blob.test"), content_);
  expect_failed(result, fake, "blob.test");
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(BadNetwork, RedirectLoopStopsAfterTenAndCommitsNothing) {
  FakeService fake;
  const std::string base = fake.url();
  fake.set_script([base](const RecordedRequest& r) -> std::optional<Action> {
    return Action::reply_with(307, "Temporary Redirect", {{"Location", base + r.target.substr(1)}});
  });
  auto result = upload(url_on(fake, "http", "127.0.0.1"), content_);
  expect_failed(result, fake, "redirect");
  // Four tries of the first block, each the request and ten redirects.
  EXPECT_EQ(tries_of_block(fake, 0).size(), 44u);
}

}  // namespace
}  // namespace fendrel::test
