// What the host gives the program's TLS: an OpenSSL configuration file of
// any kind leaves the upload working; a host without CA certificates ends an
// https upload at once, with nothing sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/fault_support.h"
#include "support/host_openssl_configs.h"

namespace fendrel::test {
namespace {

class HostOpensslConfigTest : public ::testing::TestWithParam<HostOpensslConfig> {};

TEST_P(HostOpensslConfigTest, UploadsOverHttpsAsWithout) {
  const HostOpensslConfig& c = GetParam();
  ScratchDir dir;
  const std::string config = dir.path() + "/openssl.cnf";
  if (c.text != nullptr) {
    dir.write("openssl.cnf", c.text);
  } else {
    std::filesystem::create_directory(config);
  }
  const std::string content = pattern_bytes(2 * kMiB + 7);
  const std::string file = dir.write("report.bin", content);
  TestCertificates certs;
  FakeServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  FakeService fake(options);

  ProgramResult result =
      run_upload(container_url(fake), file, {{"OPENSSL_CONF", config}, {"SSL_CERT_FILE", certs.ca_file()}});

  EXPECT_EQ(result.signal, 0) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(is_success_line(result.err)) << result.err;
  EXPECT_TRUE(only_blob_is(fake, content));
}

INSTANTIATE_TEST_SUITE_P(Configs, HostOpensslConfigTest, ::testing::ValuesIn(kHostOpensslConfigs),
                         [](const auto& config) { return std::string(config.param.name); });

}  // namespace
}  // namespace fendrel::test
