// What the host gives the program's TLS: an OpenSSL configuration file of
// any kind leaves the upload working; a host without CA certificates, or a
// CA variable naming what is no file of certificates, ends an https upload
// at once, with nothing sent.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// A host without CA certificates, made by hiding /etc/ssl and /etc/pki
// behind empty folders in a mount namespace of the program's own (libcurl's
// built-in bundle path is hidden with them).
ProgramResult run_without_ca_certificates(const std::string& url, const std::string& file) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  for (std::string arg : {"/bin/sh", "-ec",
                          "for d in /etc/ssl /etc/pki; do if [ -d $d ]; then mount -t tmpfs none $d; fi; done\n"
                          "exec \"$@\"",
                          "sh"}) {
    argv.push_back(arg);
  }
  for (std::string arg : {std::string(FENDREL_TEST_BINARY), "--url=" + url, file}) argv.push_back(arg);
  ProgramOptions options;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    options.env[v] = std::nullopt;
  }
  options.timeout = std::chrono::seconds(100);
  return run_program(argv, options);
}

TEST(NoCaCertificates, EndsAnHttpsUploadBeforeItsFirstRequest) {
  ScratchDir dir;
  const std::string file = dir.write("report.bin", pattern_bytes(1000));
  TestCertificates certs;
  FakeServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  FakeService fake(options);

  const auto started = std::chrono::steady_clock::now();
  ProgramResult result = run_without_ca_certificates(container_url(fake), file);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err, fendrel::test::kNoCaCertificatesLine);
  EXPECT_EQ(fake.connections(), 0) << "something was sent";
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Over http no certificate is needed, so none is looked for.
TEST(NoCaCertificates, LeaveAnHttpUploadAlone) {
  ScratchDir dir;
  const std::string content = pattern_bytes(1000);
  const std::string file = dir.write("report.bin", content);
  FakeService fake;

  ProgramResult result = run_without_ca_certificates(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(is_success_line(result.err)) << result.err;
  EXPECT_TRUE(only_blob_is(fake, content));
}

// SSL_CERT_FILE naming what is no file of certificates ends the run at
// once, even with a trusted CA in the folder of SSL_CERT_DIR: a named pipe
// would block the handshake (and its time limits with it) for ever, and
// /dev/null or a folder would fail every try.
struct CaFileMistake {
  const char* name;
  const char* kind;  // "fifo", or a path that is not the scratch folder's
  const char* is;    // what the line says it is
};

class CaFileMistakeTest : public ::testing::TestWithParam<CaFileMistake> {};

TEST_P(CaFileMistakeTest, EndsTheRunAtOnceWithNothingSent) {
  const CaFileMistake& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.write("report.bin", pattern_bytes(1000));
  TestCertificates certs;
  FakeServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  FakeService fake(options);
  // The folder OpenSSL would find the CA in, under its subject hash.
  FILE* pem = std::fopen(certs.ca_file().c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(ca, nullptr);
  const std::string folder = dir.path() + "/certs";
  std::filesystem::create_directory(folder);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(certs.ca_file(), folder + hashed);
  std::string ca_file = c.kind;
  if (ca_file == "fifo") {
    ca_file = dir.path() + "/ca.pem";
    ASSERT_EQ(::mkfifo(ca_file.c_str(), 0600), 0);
  }

  const auto started = std::chrono::steady_clock::now();
  ProgramResult result = run_upload(container_url(fake), file, {{"SSL_CERT_FILE", ca_file}, {"SSL_CERT_DIR", folder}});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err, "Finding CA certificates: SSL_CERT_FILE \"" + ca_file + "\" is " + c.is +
                            ", not a file of PEM certificates; set it to a file of PEM certificates or unset it\n");
  EXPECT_EQ(fake.connections(), 0) << "something was sent";
  EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Mistakes, CaFileMistakeTest,
                         ::testing::Values(CaFileMistake{"NamedPipe", "fifo", "a named pipe"},
                                           CaFileMistake{"DevNull", "/dev/null", "a character device"},
                                           CaFileMistake{"Directory", "/etc", "a directory"}),
                         [](const auto& mistake) { return std::string(mistake.param.name); });

// An http upload through an https proxy speaks TLS to the proxy: the CA
// variables are checked for it too, before anything is read or sent.
TEST(CaFileMistakeThroughAProxy, EndsAnHttpUploadThroughAnHttpsProxyAtOnce) {
  ScratchDir dir;
  const std::string file = dir.write("report.bin", pattern_bytes(1000));
  const std::string url = "http://blob.invalid/faultbox?sv=2020-10-02&sig=" + std::string(kSig);

  const auto started = std::chrono::steady_clock::now();
  ProgramResult result = run_upload(url, file, {{"HTTP_PROXY", "https://127.0.0.1:9"}, {"SSL_CERT_FILE", "/dev/null"}});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err,
            "Finding CA certificates: SSL_CERT_FILE \"/dev/null\" is a character device, not a file of PEM "
            "certificates; set it to a file of PEM certificates or unset it\n");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace fendrel::test
