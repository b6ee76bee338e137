// Finding the trusted CA certificates on the usual distribution layouts, with
// SSL_CERT_FILE and SSL_CERT_DIR taking precedence.
#include "http/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake_service.h"
#include "http/message.h"
#include "http/transport.h"

namespace {

namespace fs = std::filesystem;
using fendrel::http::check_ca_certificates_found;
using fendrel::http::find_ca_locations;

// What a fake root holds: a path and what is there ("file", "dir", or
// "->TARGET" for a symbolic link).
struct Entry {
  std::string path;
  std::string kind;
};

struct LayoutCase {
  const char* name;
  std::vector<Entry> entries;
  std::map<std::string, std::string> env;
  std::string want_file;  // relative to the root unless it starts with "="; empty: none
  std::string want_dir;
};

// A fake root folder for the usual paths, removed afterwards.
class FakeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fendrel-ca-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void make(const Entry& e) const {
    fs::path p = root_ + e.path;
    fs::create_directories(p.parent_path());
    if (e.kind == "dir") {
      fs::create_directories(p);
    } else if (e.kind == "empty") {
      std::ofstream{p};
    } else if (e.kind.starts_with("->")) {
      fs::create_symlink(root_ + e.kind.substr(2), p);
    } else if (e.kind == "cert") {
      fs::copy_file(certificates().ca_file(), p);
    } else if (e.kind == "fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else if (e.kind == "junk") {
      std::ofstream(p) << "not a certificate\n";
    } else if (e.kind == "huge") {
      // 100 MB of zeros, sparse.
      std::ofstream{p};
      fs::resize_file(p, 100'000'000);
    } else {
      std::ofstream(p) << "-----BEGIN CERTIFICATE-----\n";
    }
  }

  std::string expected(const std::string& want) const {
    if (want.empty() || want.starts_with("=")) return want.empty() ? want : want.substr(1);
    return root_ + want;
  }

  // `value` with "ROOT" standing for the root.
  std::string rooted(std::string value) const {
    for (std::size_t at = 0; (at = value.find("ROOT", at)) != std::string::npos; at += root_.size()) {
      value.replace(at, 4, root_);
    }
    return value;
  }

  // A real CA certificate, made once.
  static const fendrel::test::TestCertificates& certificates() {
    static const fendrel::test::TestCertificates certs;
    return certs;
  }

  std::string root_;
};

class CaBundleTest : public FakeRootTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CaBundleTest, FindsTheExpectedLocations) {
  const LayoutCase& c = GetParam();
  for (const Entry& e : c.entries) make(e);
  auto getenv = [&](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  };

  auto found = find_ca_locations(getenv, root_);
  EXPECT_EQ(found.file.value_or(""), expected(c.want_file));
  EXPECT_EQ(found.dir.value_or(""), expected(c.want_dir));
}

const char* const kDebianFile = "/etc/ssl/certs/ca-certificates.crt";
const char* const kFedoraFile = "/etc/pki/tls/certs/ca-bundle.crt";
const char* const kFedoraTarget = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";

INSTANTIATE_TEST_SUITE_P(
    Layouts, CaBundleTest,
    ::testing::Values(
        LayoutCase{"Debian",
                   {{kDebianFile, "file"}, {"/etc/ssl/certs", "dir"}, {"/etc/ssl/cert.pem", "file"}},
                   {},
                   kDebianFile,
                   "/etc/ssl/certs"},
        // Fedora's bundle is a symbolic link into the extracted trust store.
        LayoutCase{
            "Fedora", {{kFedoraTarget, "file"}, {kFedoraFile, std::string("->") + kFedoraTarget}}, {}, kFedoraFile, ""},
        LayoutCase{"RhelExtractedOnly", {{kFedoraTarget, "file"}}, {}, kFedoraTarget, ""},
        LayoutCase{"OpenSuse",
                   {{"/etc/ssl/ca-bundle.pem", "file"}, {"/etc/ssl/certs", "dir"}},
                   {},
                   "/etc/ssl/ca-bundle.pem",
                   "/etc/ssl/certs"},
        LayoutCase{"Alpine", {{"/etc/ssl/cert.pem", "file"}}, {}, "/etc/ssl/cert.pem", ""},
        // Neither a directory nor a dangling link in a bundle file's place is
        // a bundle: the next candidate is taken.
        LayoutCase{"SkipsWhatIsNoFile",
                   {{kDebianFile, "dir"}, {kFedoraFile, "->/nowhere"}, {"/etc/ssl/cert.pem", "file"}},
                   {},
                   "/etc/ssl/cert.pem",
                   "/etc/ssl/certs"},
        LayoutCase{"CertsIsAFileNotADir", {{"/etc/ssl/certs", "file"}}, {}, "", ""},
        LayoutCase{"Nothing", {}, {}, "", ""},
        // The variables win, each for its own kind, even when they name
        // nothing; an empty variable counts as unset.
        LayoutCase{"FileVariable",
                   {{kDebianFile, "file"}, {"/etc/ssl/certs", "dir"}},
                   {{"SSL_CERT_FILE", "/opt/mine.pem"}},
                   "=/opt/mine.pem",
                   "/etc/ssl/certs"},
        LayoutCase{"DirVariable",
                   {{kDebianFile, "file"}, {"/etc/ssl/certs", "dir"}},
                   {{"SSL_CERT_DIR", "/opt/certs"}},
                   kDebianFile,
                   "=/opt/certs"},
        LayoutCase{"EmptyVariables",
                   {{"/etc/ssl/cert.pem", "file"}},
                   {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
                   "/etc/ssl/cert.pem",
                   ""}),
    [](const ::testing::TestParamInfo<LayoutCase>& layout) { return std::string(layout.param.name); });

// Whether any certificate is there at all: without one an https upload
// ends before its first request.
struct PresenceCase {
  const char* name;
  std::vector<Entry> entries;
  std::map<std::string, std::string> env;  // "ROOT" in a value stands for the root
  // Empty: certificates are found; else the places the error names, after
  // "no CA certificates were found in " ("ROOT" as above).
  std::string want_places;
};

class CaPresenceTest : public FakeRootTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(CaPresenceTest, FindsACertificateOrNamesEveryPlace) {
  const PresenceCase& c = GetParam();
  for (const Entry& e : c.entries) make(e);
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = rooted(value);
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  auto found = check_ca_certificates_found(getenv, root_);
  if (c.want_places.empty()) {
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return;
  }
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(),
            "no CA certificates were found in " + rooted(c.want_places) +
                ": install the ca-certificates package, or set SSL_CERT_FILE to a file of PEM certificates or "
                "SSL_CERT_DIR to a folder of hashed ones");
}

const char* const kEveryUsualPlace =
    "ROOT/etc/ssl/certs/ca-certificates.crt, ROOT/etc/pki/tls/certs/ca-bundle.crt, ROOT/etc/ssl/ca-bundle.pem, "
    "ROOT/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, ROOT/etc/ssl/cert.pem or the folder ROOT/etc/ssl/certs";

INSTANTIATE_TEST_SUITE_P(
    Hosts, CaPresenceTest,
    ::testing::Values(
        PresenceCase{"DebianBundle", {{kDebianFile, "file"}}, {}, ""},
        PresenceCase{
            "FedoraBundleByLink", {{kFedoraTarget, "file"}, {kFedoraFile, std::string("->") + kFedoraTarget}}, {}, ""},
        PresenceCase{"HashedFolderOnly", {{"/etc/ssl/certs/1a2b3c4d.0", "file"}}, {}, ""},
        // A minimal container: nothing at all, or OpenSSL's empty folder and
        // an empty bundle, or only links left behind by removed certificates.
        PresenceCase{"Nothing", {}, {}, kEveryUsualPlace},
        PresenceCase{
            "EmptyFolderAndEmptyBundle", {{"/etc/ssl/certs", "dir"}, {kDebianFile, "empty"}}, {}, kEveryUsualPlace},
        PresenceCase{"FolderOfUnhashedNamesAndDanglingLinks",
                     {{"/etc/ssl/certs/ca.pem", "file"},
                      {"/etc/ssl/certs/1a2b3c4d.0", "->/nowhere"},
                      {"/etc/ssl/certs/1A2B3C4D.0", "file"}},
                     {},
                     kEveryUsualPlace},
        // The variables replace the usual places, each for its own kind.
        PresenceCase{"FileVariable", {{"/mine.pem", "cert"}}, {{"SSL_CERT_FILE", "ROOT/mine.pem"}}, ""},
        PresenceCase{"DirVariableListsFolders",
                     {{"/opt/second/0a0b0c0d.1", "file"}},
                     {{"SSL_CERT_DIR", "ROOT/opt/first:ROOT/opt/second"}},
                     ""},
        PresenceCase{"DirVariableNamingNothing",
                     {{"/etc/ssl/certs/1a2b3c4d.0", "file"}},
                     {{"SSL_CERT_DIR", "ROOT/opt/none"}},
                     std::string(kEveryUsualPlace).substr(0, std::string(kEveryUsualPlace).find(" or ")) +
                         " or SSL_CERT_DIR \"ROOT/opt/none\""}),
    [](const ::testing::TestParamInfo<PresenceCase>& host) { return std::string(host.param.name); });

// A CA variable that names what cannot serve is the user's own mistake,
// said at once even where other places hold certificates (libcurl would be
// given it and fail every try, or block for ever opening a named pipe),
// without opening anything that could block and without reading much of a
// file that is too large.
struct MistakeCase {
  const char* name;
  std::vector<Entry> entries;
  std::map<std::string, std::string> env;  // "ROOT" in a value stands for the root
  std::string want;                        // the whole error ("ROOT" as above)
};

class CaMistakeTest : public FakeRootTest, public ::testing::WithParamInterface<MistakeCase> {};

TEST_P(CaMistakeTest, EndsAtOnceNamingTheVariable) {
  const MistakeCase& c = GetParam();
  // Certificates where the program would look but for the variables.
  make({kDebianFile, "cert"});
  make({"/etc/ssl/certs/1a2b3c4d.0", "cert"});
  for (const Entry& e : c.entries) make(e);
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = rooted(value);
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  const auto started = std::chrono::steady_clock::now();
  auto found = check_ca_certificates_found(getenv, root_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), rooted(c.want));
}

const char* const kFileAdvice = "; set it to a file of PEM certificates or unset it";
const char* const kDirAdvice = "; set it to folders of hashed certificates or unset it";

INSTANTIATE_TEST_SUITE_P(
    Mistakes, CaMistakeTest,
    ::testing::Values(
        MistakeCase{
            "FileIsANamedPipe",
            {{"/ca.pem", "fifo"}},
            {{"SSL_CERT_FILE", "ROOT/ca.pem"}},
            std::string("SSL_CERT_FILE \"ROOT/ca.pem\" is a named pipe, not a file of PEM certificates") + kFileAdvice},
        MistakeCase{"FileIsDevNull",
                    {},
                    {{"SSL_CERT_FILE", "/dev/null"}},
                    std::string("SSL_CERT_FILE \"/dev/null\" is a character device, not a file of PEM certificates") +
                        kFileAdvice},
        MistakeCase{"FileIsADirectory",
                    {},
                    {{"SSL_CERT_FILE", "ROOT/etc/ssl/certs"}},
                    std::string("SSL_CERT_FILE \"ROOT/etc/ssl/certs\" is a directory, not a file of PEM certificates") +
                        kFileAdvice},
        MistakeCase{"FileNamingNothing",
                    {},
                    {{"SSL_CERT_FILE", "ROOT/absent\x1b.pem"}},
                    std::string("SSL_CERT_FILE \"ROOT/absent\\x1b.pem\": no such file or directory") + kFileAdvice},
        MistakeCase{"FileIsEmpty",
                    {{"/ca.pem", "empty"}},
                    {{"SSL_CERT_FILE", "ROOT/ca.pem"}},
                    std::string("SSL_CERT_FILE \"ROOT/ca.pem\" is empty") + kFileAdvice},
        MistakeCase{"FileHoldsNoCertificate",
                    {{"/ca.pem", "junk"}},
                    {{"SSL_CERT_FILE", "ROOT/ca.pem"}},
                    std::string("SSL_CERT_FILE \"ROOT/ca.pem\" holds no PEM certificate") + kFileAdvice},
        // A "BEGIN CERTIFICATE" line and no certificate after it.
        MistakeCase{
            "FileHoldsABrokenBlock",
            {{"/ca.pem", "file"}},
            {{"SSL_CERT_FILE", "ROOT/ca.pem"}},
            std::string("SSL_CERT_FILE \"ROOT/ca.pem\" holds a PEM block that OpenSSL cannot read") + kFileAdvice},
        MistakeCase{"FileOf100MbOfJunk",
                    {{"/ca.pem", "huge"}},
                    {{"SSL_CERT_FILE", "ROOT/ca.pem"}},
                    std::string("SSL_CERT_FILE \"ROOT/ca.pem\" is larger than 16 MiB, more than any file of CA "
                                "certificates") +
                        kFileAdvice},
        // A good file does not cover a bad folder.
        MistakeCase{"DirIsAFile",
                    {{"/ca.pem", "cert"}},
                    {{"SSL_CERT_FILE", "ROOT/ca.pem"}, {"SSL_CERT_DIR", "ROOT/ca.pem"}},
                    std::string("SSL_CERT_DIR \"ROOT/ca.pem\" is a regular file, not a folder of hashed certificates") +
                        kDirAdvice},
        MistakeCase{"DirListsANamedPipe",
                    {{"/pipe", "fifo"}},
                    {{"SSL_CERT_DIR", "ROOT/etc/ssl/certs:ROOT/pipe"}},
                    std::string("SSL_CERT_DIR \"ROOT/etc/ssl/certs:ROOT/pipe\" lists \"ROOT/pipe\", which is a named "
                                "pipe, not a folder of hashed certificates") +
                        kDirAdvice}),
    [](const ::testing::TestParamInfo<MistakeCase>& mistake) { return std::string(mistake.param.name); });

// The transport trusts a hashed certificate directory named by SSL_CERT_DIR,
// alongside the bundle file it finds on its own.
TEST(CaBundleTransport, TrustsTheDirectoryOfSslCertDir) {
  fendrel::test::TestCertificates certs;
  fendrel::test::FakeServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  fendrel::test::FakeService fake(options);

  // The directory layout OpenSSL looks up: the CA under its subject hash.
  FILE* pem = std::fopen(certs.ca_file().c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(ca, nullptr);
  const unsigned long hash = X509_subject_name_hash(ca);
  X509_free(ca);
  std::string pattern = (fs::temp_directory_path() / "fendrel-cadir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  fs::copy_file(certs.ca_file(), fmt::format("{}/{:08x}.0", dir, hash));

  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  auto transport = fendrel::http::make_curl_transport();
  ::unsetenv("SSL_CERT_DIR");

  auto request = fendrel::http::make_request("PUT", fake.url("c/id/file.bin?comp=block&blockid=QUFBQQ%3D%3D"));
  ASSERT_TRUE(request.has_value()) << request.error().text();
  request->headers.set("x-ms-version", "2020-10-02");
  auto response = transport->round_trip(*request);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
}

}  // namespace
