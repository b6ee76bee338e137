// The release archives (scripts/release.sh writes them into dist/): their
// static executables run where nothing of the build machine is, and upload
// to the local blob storage emulator (from the azurite fixture).
//
// - x86_64 in an empty root (chroot): only the executable, a CA file,
//   /etc/hosts, /etc/resolv.conf, /etc/passwd and the file to upload; no
//   /proc, no /lib, no ld.so, no name service module. The emulator is reached
//   by a name from that /etc/hosts.
// - x86_64 in a Debian 11 root (glibc 2.31).
// - aarch64 under qemu-aarch64-static: the same help text, and an upload.
// - x86_64 through an https proxy (squid) with a Basic login.
// - x86_64 in an empty root with a host OpenSSL configuration that names
//   what the static OpenSSL lacks or cannot be read; and in one without any
//   CA certificate.
// - x86_64 against the fake service refusing blocks before reading them,
//   over HTTP/1.1 and HTTP/2.
// - The MANIFEST of each archive and package, the .debs (lintian; installed
//   and run in Debian 11 and 12 roots), the RPMs (rpmlint; installed into
//   an empty root and run there) and the relink kit (relinked, it uploads).
// - Each architecture's debug file: it names the functions of a failed
//   try's frame trace from the diagnostic log.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "azurite_client.h"
#include "debian_roots.h"
#include "fake_service.h"
#include "host_openssl_configs.h"
#include "run_program.h"
#include "squid.h"

namespace {

namespace fs = std::filesystem;
using fendrel::azurite::Client;
using fendrel::test::DebianRootCase;
using fendrel::test::kDebianRoots;
using fendrel::test::make_debian_root;
using fendrel::test::ProgramResult;
using fendrel::test::run_program;

// The name the roots' /etc/hosts give the loopback address; the emulator's
// test certificate carries it (scripts/azurite.sh). The emulator takes the
// account from such a host name, as the service does.
constexpr const char* kHostName = "devstoreaccount1.azurite.test";

std::string archive_path(const std::string& arch) {
  return std::string(FENDREL_RELEASE_DIST) + "/fendrelupload-" FENDREL_PROJECT_VERSION "-linux-" + arch + ".tar.gz";
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A folder this run made inside a cached root, removed however the test ends.
struct RemovedOnExit {
  fs::path path;
  ~RemovedOnExit() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Several blocks, so that the upload's worker threads run too.
std::string test_content() {
  std::string content(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  return content;
}

// Minutes since midnight UTC.
int utc_minute_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

// The local time of the first diagnostic log line ("[Dec 16 09:04:05.123456]"),
// as minutes since midnight.
std::optional<int> first_log_minute_of_day(const std::string& err) {
  std::smatch m;
  static const std::regex kStamp(R"(\[[A-Z][a-z]{2} +\d+ (\d\d):(\d\d):\d\d\.\d{6}\])");
  if (!std::regex_search(err, m, kStamp)) return std::nullopt;
  return std::stoi(m[1].str()) * 60 + std::stoi(m[2].str());
}

// Whether `minute` lies within [before, after] shifted by `offset` minutes,
// on a 24-hour clock.
bool within(int minute, int before, int after, int offset) {
  for (int t = before;; t = (t + 1) % 1440) {
    if ((t + offset + 1440) % 1440 == minute) return true;
    if (t == after) return false;
  }
}

// A scratch folder, removed afterwards; the archives unpack into it.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fendrel-release-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto state = fendrel::azurite::read_state(FENDREL_AZURITE_STATE);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    state_ = *state;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Unpacks the archive of `arch`; returns its executable.
  fs::path unpack(const std::string& arch) {
    const std::string archive = archive_path(arch);
    EXPECT_TRUE(fs::is_regular_file(archive)) << archive << " is missing: run scripts/release.sh first";
    const fs::path into = dir_ / arch;
    fs::create_directories(into);
    auto unpacked = run_program({"/bin/tar", "-xzf", archive, "-C", into.string()});
    EXPECT_EQ(unpacked.exit_status, 0) << unpacked.err;
    return into / ("fendrelupload-" FENDREL_PROJECT_VERSION "-linux-" + arch) / "fendrelupload";
  }

  // A new container; its URL with a SAS, by the loopback address or, with
  // `by_host_name`, in the production form https://ACCOUNT.HOST:PORT/CONTAINER.
  std::string new_container_url(const std::string& name, bool by_host_name = false) {
    Client client(state_.https_endpoint, state_.ca_file);
    auto created = client.create_container(name);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    std::string url = client.container_url(name);
    if (by_host_name) {
      const std::string address = "127.0.0.1";
      const std::string account_path = "/" + std::string(fendrel::azurite::kAccount) + "/";
      url.replace(url.find(account_path), account_path.size(), "/");
      url.replace(url.find(address), address.size(), kHostName);
    }
    return url;
  }

  // Checks the run's success line and that the blob the identifier names
  // holds `content`.
  void expect_uploaded(const ProgramResult& result, const std::string& container, const std::string& blob_name,
                       const std::string& content) {
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::smatch m;
    static const std::regex kSuccess(
        R"re(Upload complete; tell support the following upload identifier: "([a-z2-7]{10})"\n$)re");
    ASSERT_TRUE(std::regex_search(result.err, m, kSuccess)) << result.err;
    Client client(state_.https_endpoint, state_.ca_file);
    auto stored = client.get_blob(container, m[1].str() + "/" + blob_name);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(sha256_hex(*stored), sha256_hex(content)) << "the blob differs from the file";
  }

  // Runs `argv` inside `root` (chroot; in a user namespace when not root),
  // with exactly the environment `env`.
  static ProgramResult run_in_root(const fs::path& root, const std::vector<std::string>& env,
                                   const std::vector<std::string>& argv) {
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), env.begin(), env.end());
    if (::geteuid() != 0) {
      command.push_back("/usr/bin/unshare");
      command.push_back("--map-root-user");
    }
    command.push_back("/usr/sbin/chroot");
    command.push_back(root.string());
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command, {.env = {}, .timeout = std::chrono::seconds(90), .cwd = {}});
  }

  // An empty root holding the x86_64 executable as /fendrelupload, the
  // emulator's CA as the system bundle (unless `with_ca` is false),
  // /etc/hosts naming the emulator and an empty /etc/resolv.conf.
  fs::path make_empty_root(bool with_ca = true) {
    const fs::path exe = unpack("x86_64");
    EXPECT_TRUE(fs::is_regular_file(exe));
    const fs::path root = dir_ / "root";
    fs::create_directories(root);
    fs::copy_file(exe, root / "fendrelupload");
    if (with_ca) write_file(root / "etc/ssl/certs/ca-certificates.crt", read_file(state_.ca_file));
    write_file(root / "etc/hosts", std::string("127.0.0.1 ") + kHostName + "\n");
    // No name server: the name must come from /etc/hosts.
    write_file(root / "etc/resolv.conf", "");
    return root;
  }

  fs::path dir_;
  fendrel::azurite::EmulatorState state_;
};

// One way a host can be set up for the program's name service and time.
struct RootCase {
  const char* name;
  // /etc/nsswitch.conf; nullptr: none.
  const char* nsswitch;
  // /etc/passwd.
  const char* passwd;
  // Environment besides FENDRELUPLOAD_LOG=all.
  std::vector<std::string> env;
  // The file argument; the file is written where /etc/passwd or HOME puts it.
  const char* file_argument;
  const char* file_in_root;
  // /etc/localtime copied from this zone file; nullptr: none.
  const char* localtime;
  // The expected local time offset from UTC, in minutes.
  int offset_minutes;
};

const RootCase kRootCases[] = {
    {"NoNsswitchConfHomeFromPasswdTimeFromTZ",
     nullptr,
     "root:x:0:0:root:/home/support:/bin/sh\n",
     {"TZ=<+0545>-05:45"},
     "~/report.bin",
     "home/support/report.bin",
     nullptr,
     345},
    // Without the program fixing its lookups, glibc would find no host and no
    // password entry here: every service named is absent.
    {"NsswitchConfOfAbsentModulesTimeFromLocaltime",
     "passwd: fendrelabsent\ngroup: fendrelabsent\nhosts: fendrelabsent\n",
     "root:x:0:0:root:/home/support:/bin/sh\n",
     {},
     "~/report.bin",
     "home/support/report.bin",
     "/usr/share/zoneinfo/Asia/Kathmandu",
     345},
    // A RHEL-like configuration naming modules a static program must not
    // load; the user has no password entry, so the home is HOME.
    {"RhelNsswitchConfNoPasswdEntryHomeFromHOME",
     "passwd: sss files systemd\ngroup: sss files systemd\n"
     "hosts: files myhostname mdns4_minimal [NOTFOUND=return] resolve dns\n",
     "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
     {"HOME=/srv/support", "USER=support"},
     "~/report.bin",
     "srv/support/report.bin",
     nullptr,
     0},
};

class EmptyRootTest : public ReleaseTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(EmptyRootTest, UploadsByHostNameFromEtcHosts) {
  const RootCase& c = GetParam();
  const fs::path root = make_empty_root();
  ASSERT_FALSE(HasFailure());
  write_file(root / "etc/passwd", c.passwd);
  if (c.nsswitch != nullptr) write_file(root / "etc/nsswitch.conf", c.nsswitch);
  if (c.localtime != nullptr) write_file(root / "etc/localtime", read_file(c.localtime));
  const std::string content = test_content();
  write_file(root / c.file_in_root, content);

  // The case's place in the table (GetParam() is a copy of it).
  const auto index = std::find_if(std::begin(kRootCases), std::end(kRootCases),
                                  [&](const RootCase& r) { return std::string_view(r.name) == c.name; }) -
                     std::begin(kRootCases);
  const std::string container = "release-root-" + std::to_string(::getpid()) + "-" + std::to_string(index);
  std::vector<std::string> env = c.env;
  env.push_back("FENDRELUPLOAD_LOG=all");
  const int before = utc_minute_of_day();
  auto result =
      run_in_root(root, env, {"/fendrelupload", "--url", new_container_url(container, true), c.file_argument});
  const int after = utc_minute_of_day();
  expect_uploaded(result, container, "report.bin", content);

  EXPECT_FALSE(fs::exists(root / "proc")) << "the root has a /proc";
  EXPECT_FALSE(fs::exists(root / "lib")) << "the root has a /lib";

  auto minute = first_log_minute_of_day(result.err);
  ASSERT_TRUE(minute.has_value()) << "no time stamp in the diagnostic log:\n" << result.err;
  EXPECT_TRUE(within(*minute, before, after, c.offset_minutes))
      << "log time " << *minute << " is not UTC " << before << ".." << after << " plus " << c.offset_minutes
      << " minutes";
}

INSTANTIATE_TEST_SUITE_P(Static, EmptyRootTest, ::testing::ValuesIn(kRootCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A host's OpenSSL configuration, as the system's openssl.cnf (where the
// static OpenSSL looks: /usr/lib/ssl) and as OPENSSL_CONF, leaves the upload
// as it is without one.
class HostOpensslConfigTest : public ReleaseTest,
                              public ::testing::WithParamInterface<fendrel::test::HostOpensslConfig> {};

TEST_P(HostOpensslConfigTest, UploadsAsWithout) {
  const fendrel::test::HostOpensslConfig& c = GetParam();
  const auto& configs = fendrel::test::kHostOpensslConfigs;
  const auto config_index = std::find_if(configs.begin(), configs.end(),
                                         [&](const auto& known) { return std::string_view(known.name) == c.name; }) -
                            configs.begin();
  const fs::path root = make_empty_root();
  ASSERT_FALSE(HasFailure());
  for (const char* config : {"usr/lib/ssl/openssl.cnf", "etc/host-openssl.cnf"}) {
    if (c.text != nullptr) {
      write_file(root / config, c.text);
    } else {
      fs::create_directories(root / config);
    }
  }
  const std::string content = "a short report\n";
  write_file(root / "report.bin", content);

  for (bool by_variable : {false, true}) {
    SCOPED_TRACE(by_variable ? "OPENSSL_CONF" : "the system's openssl.cnf");
    const std::string container = "release-openssl-conf-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(config_index) + (by_variable ? "-env" : "-system");
    std::vector<std::string> env;
    if (by_variable) env.push_back("OPENSSL_CONF=/etc/host-openssl.cnf");
    auto result =
        run_in_root(root, env, {"/fendrelupload", "--url", new_container_url(container, true), "/report.bin"});
    EXPECT_EQ(result.signal, 0) << "ended by signal " << result.signal;
    expect_uploaded(result, container, "report.bin", content);
  }
}

INSTANTIATE_TEST_SUITE_P(Static, HostOpensslConfigTest, ::testing::ValuesIn(fendrel::test::kHostOpensslConfigs),
                         [](const auto& config) { return std::string(config.param.name); });

// A root without any CA certificate (and the static libcurl has no bundle
// path of its own): an https upload ends before it connects.
TEST_F(ReleaseTest, EndsAnHttpsUploadAtOnceWithoutCaCertificates) {
  const fs::path root = make_empty_root(/*with_ca=*/false);
  ASSERT_FALSE(HasFailure());
  write_file(root / "report.bin", "a short report\n");
  fendrel::test::TestCertificates certs;
  fendrel::test::FakeServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  fendrel::test::FakeService fake(options);

  auto result = run_in_root(root, {}, {"/fendrelupload", "--url", fake.url("c?sv=2020-10-02&sig=x"), "/report.bin"});

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err, fendrel::test::kNoCaCertificatesLine);
  EXPECT_EQ(fake.connections(), 0) << "something was sent";
}

TEST_F(ReleaseTest, UploadsInADebian11Root) {
  const fs::path exe = unpack("x86_64");
  ASSERT_TRUE(fs::is_regular_file(exe));
  const fs::path root = FENDREL_DEBIAN11_ROOT;
  // Made once with debootstrap, then kept.
  auto made = run_program({FENDREL_DEBIAN_ROOT_SCRIPT, root.string(), "bullseye"},
                          {.env = {}, .timeout = std::chrono::minutes(14), .cwd = {}});
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  ASSERT_TRUE(fs::exists(root / ".complete")) << root << " is not a complete Debian 11 root";
  // Its own C library is 2.31, older than the build machine's.
  bool has_glibc_2_31 = fs::exists(root / "lib/x86_64-linux-gnu/libc-2.31.so");
  EXPECT_TRUE(has_glibc_2_31) << "not the glibc 2.31 of Debian 11";

  // The cached root gets this run's files, and loses them again afterwards.
  const fs::path run_dir = root / "tmp" / ("fendrel-" + std::to_string(::getpid()));
  fs::create_directories(run_dir);
  const RemovedOnExit cleanup{run_dir};
  fs::copy_file(exe, run_dir / "fendrelupload");
  write_file(run_dir / "ca.pem", read_file(state_.ca_file));
  write_file(root / "etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kHostName + "\n");
  const std::string content = test_content();
  write_file(run_dir / "report.bin", content);

  const std::string inside = "/tmp/" + run_dir.filename().string();
  const std::string container = "release-bullseye-" + std::to_string(::getpid());
  auto result =
      run_in_root(root, {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + inside + "/ca.pem"},
                  {inside + "/fendrelupload", "--url", new_container_url(container, true), inside + "/report.bin"});
  expect_uploaded(result, container, "report.bin", content);
}

// The static executable's libcurl has no CA path of its own: an https
// proxy is trusted through the CA store the program finds, here
// SSL_CERT_FILE, which also trusts the emulator. The storage name resolves
// at the proxy alone.
TEST_F(ReleaseTest, UploadsThroughAnHttpsProxyWithABasicLogin) {
  const fs::path exe = unpack("x86_64");
  ASSERT_TRUE(fs::is_regular_file(exe));
  fendrel::test::TestCertificates proxy_certs;
  fendrel::test::Squid squid({.user = "fendrel",
                              .password = "Pw@1/x:y",
                              .hosts = {kHostName},
                              .refused_hosts = {},
                              .tls_cert = proxy_certs.cert_file(),
                              .tls_key = proxy_certs.key_file()});
  write_file(dir_ / "trusted.pem", read_file(state_.ca_file) + read_file(proxy_certs.ca_file()));
  const std::string content = test_content();
  write_file(dir_ / "proxied.bin", content);
  const std::string container = "release-proxy-" + std::to_string(::getpid());
  auto result = run_program({"/usr/bin/env", "-i", "SSL_CERT_FILE=" + (dir_ / "trusted.pem").string(),
                             "HTTPS_PROXY=https://fendrel:Pw%401%2Fx:y@127.0.0.1:" + std::to_string(squid.https_port()),
                             "FENDRELUPLOAD_LOG=all", exe.string(), "--url", new_container_url(container, true),
                             (dir_ / "proxied.bin").string()});
  expect_uploaded(result, container, "proxied.bin", content);
  EXPECT_NE(result.err.find("Proxy: through proxy " + squid.https_url() + " (HTTPS_PROXY)\n"), std::string::npos);
  EXPECT_EQ(result.err.find("Pw"), std::string::npos) << "the proxy password shows";
  EXPECT_NE(squid.access_log_with(std::string("CONNECT ") + kHostName).find(std::string("CONNECT ") + kHostName),
            std::string::npos)
      << squid.access_log();
}

// A refusal sent before the block was read, then the request ended: over
// HTTP/1.1 the connection closed with a reset, over HTTP/2 the stream reset
// with NO_ERROR (RFC 9113 section 8.1). The static executable's libcurl takes
// it as the answer: the service's words are shown and a 403 is not tried
// again. Several blocks go at once, so on HTTP/2 their streams share the
// connection.
class EarlyRefusalTest : public ReleaseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlyRefusalTest, IsShownAndNotRetried) {
  const bool http2 = GetParam();
  const fs::path exe = unpack("x86_64");
  ASSERT_TRUE(fs::is_regular_file(exe));
  fendrel::test::TestCertificates certs;
  fendrel::test::FakeServiceOptions options{certs.cert_file(), certs.key_file()};
  options.http2 = http2;
  fendrel::test::FakeService fake(options);
  const fendrel::test::Reply refusal =
      fendrel::test::service_error(403, "Server failed to authenticate the request.", "AuthenticationFailed",
                                   "Signature not valid in the specified time frame");
  fake.set_script([&](const fendrel::test::RecordedRequest&) -> std::optional<fendrel::test::Action> {
    return fendrel::test::Action::answer_early_and_close(refusal, true);
  });
  const std::string content(12 * 1024 * 1024 + 3, 'r');
  write_file(dir_ / "refused.bin", content);
  auto result = run_program({"/usr/bin/env", "-i", "SSL_CERT_FILE=" + certs.ca_file(), exe.string(), "--url",
                             fake.url("c?sv=2020-10-02&sr=c&sp=cw&sig=SECRETsig%3D"), (dir_ / "refused.bin").string()});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=AuthenticationFailed) "
                            "=====\nDescription=Signature not valid in the specified time frame"),
            std::string::npos)
      << result.err;
  const auto seen = fake.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.attempt, 1) << r.target;
    EXPECT_EQ(r.http2, http2);
  }
}

INSTANTIATE_TEST_SUITE_P(Static, EarlyRefusalTest, ::testing::Values(false, true),
                         [](const auto& test_case) { return std::string(test_case.param ? "Http2" : "Http1"); });

TEST_F(ReleaseTest, Aarch64HelpIsByteIdenticalToX86) {
  const fs::path x86 = unpack("x86_64");
  const fs::path arm = unpack("aarch64");
  auto readelf = run_program({"/usr/bin/readelf", "-h", arm.string()});
  ASSERT_EQ(readelf.exit_status, 0) << readelf.err;
  EXPECT_NE(readelf.out.find("AArch64"), std::string::npos) << readelf.out;

  auto native = run_program({"/usr/bin/env", "-i", "COLUMNS=80", x86.string(), "--help"});
  auto emulated = run_program({"/usr/bin/env", "-i", "COLUMNS=80", FENDREL_QEMU_AARCH64, arm.string(), "--help"});
  ASSERT_EQ(native.exit_status, 0) << native.err;
  ASSERT_EQ(emulated.exit_status, 0) << emulated.err;
  EXPECT_FALSE(native.out.empty());
  EXPECT_EQ(emulated.out, native.out);
  EXPECT_EQ(emulated.err, native.err);
}

TEST_F(ReleaseTest, Aarch64UploadsUnderQemu) {
  const fs::path arm = unpack("aarch64");
  const std::string content = test_content();
  const fs::path file = dir_ / "report.bin";
  write_file(file, content);
  const std::string container = "release-aarch64-" + std::to_string(::getpid());
  auto result = run_program({"/usr/bin/env", "-i", "SSL_CERT_FILE=" + state_.ca_file, FENDREL_QEMU_AARCH64,
                             arm.string(), "--url", new_container_url(container), file.string()},
                            {.env = {}, .timeout = std::chrono::seconds(110), .cwd = dir_.string()});
  expect_uploaded(result, container, "report.bin", content);
}

// The x86_64 release executable links the very OpenSSL and libcurl archives
// this build, and so the whole suite, ran on (a source index that moved
// between the two builds would part them).
TEST(ReleaseLibraries, AreTheOnesTheSuiteRanOn) {
  std::ifstream cache(std::string(FENDREL_RELEASE_BUILD_DIR) + "/x86_64/CMakeCache.txt");
  ASSERT_TRUE(cache.good()) << "no " FENDREL_RELEASE_BUILD_DIR "/x86_64/CMakeCache.txt: run scripts/release.sh first";
  std::string line, openssl, curl;
  while (std::getline(cache, line)) {
    if (line.starts_with("FENDRELUPLOAD_OPENSSL_PREFIX:PATH=")) openssl = line.substr(line.find('=') + 1);
    if (line.starts_with("FENDRELUPLOAD_DEPS_PREFIX:PATH=")) curl = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(openssl, FENDREL_SUITE_OPENSSL_PREFIX);
  EXPECT_EQ(curl, FENDREL_SUITE_CURL_PREFIX);
}

// Faults under qemu: over HTTPS, the first try of block 1 is answered busy
// (503 with Retry-After) and the first connection carrying block 2 is cut
// mid-body; both blocks are sent again and the blob is committed whole.
TEST_F(ReleaseTest, Aarch64RetriesABusyAndACutBlockUnderQemu) {
  using fendrel::test::Action;
  using fendrel::test::RecordedRequest;
  const fs::path arm = unpack("aarch64");
  fendrel::test::TestCertificates certs;
  fendrel::test::FakeService fake({.cert_file = certs.cert_file(), .key_file = certs.key_file()});
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (!fendrel::test::is_put_block(r) || r.attempt != 1) return std::nullopt;
    if (fendrel::test::block_number(r) == 1u) {
      fendrel::test::Reply busy =
          fendrel::test::service_error(503, "The server is busy.", "ServerBusy", "The server is busy.");
      busy.headers.emplace_back("Retry-After", "1");
      return Action::reply_with(busy);
    }
    if (fendrel::test::block_number(r) == 2u) return Action::drop_mid_body(64 * 1024);
    return std::nullopt;
  });
  // Four blocks (of 1 MiB, the default size).
  const std::string content = test_content();
  const fs::path file = dir_ / "faults.bin";
  write_file(file, content);
  auto result =
      run_program({"/usr/bin/env", "-i", "SSL_CERT_FILE=" + certs.ca_file(), FENDREL_QEMU_AARCH64, arm.string(),
                   "--url", fake.url("faultbox?sv=2020-10-02&sr=c&sp=cw&sig=QemuSig"), file.string()},
                  {.env = {}, .timeout = std::chrono::seconds(110), .cwd = dir_.string()});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("Upload complete; tell support the following upload identifier: "), std::string::npos)
      << result.err;
  const auto blobs = fake.blob_paths();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(sha256_hex(fake.blob(blobs[0]).value_or("")), sha256_hex(content))
      << "the committed blob differs from the file";
  for (std::uint32_t block : {1u, 2u}) {
    int tries = 0;
    for (const auto& r : fake.requests()) {
      tries += fendrel::test::is_put_block(r) && fendrel::test::block_number(r) == block ? 1 : 0;
    }
    EXPECT_EQ(tries, 2) << "block " << block;
  }
}

// Each archive is one folder: the executable (fully static, stripped), the
// manual page and the licence notices.
TEST_F(ReleaseTest, ArchivesHoldAStaticExecutableTheManualAndLicences) {
  for (const std::string arch : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(arch);
    const fs::path exe = unpack(arch);
    const fs::path folder = exe.parent_path();
    auto program_headers = run_program({"/usr/bin/readelf", "-lW", exe.string()});
    ASSERT_EQ(program_headers.exit_status, 0) << program_headers.err;
    EXPECT_EQ(program_headers.out.find("INTERP"), std::string::npos) << "has a program interpreter";
    auto dynamic = run_program({"/usr/bin/readelf", "-dW", exe.string()});
    EXPECT_EQ(dynamic.out.find("NEEDED"), std::string::npos) << dynamic.out;
    auto sections = run_program({"/usr/bin/readelf", "-SW", exe.string()});
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";
    EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << "not stripped";
    EXPECT_LE(fs::file_size(exe), 8u * 1024 * 1024);

    EXPECT_TRUE(fs::is_regular_file(folder / "fendrelupload.1"));
    for (const char* notice :
         {"curl.COPYING", "openssl.LICENSE", "openssl.copyright", "libnghttp2-dev.copyright", "zlib1g-dev.copyright",
          "libre2-dev.copyright", "libutf8proc-dev.copyright", "libexpat1-dev.copyright", "libfmt-dev.copyright"}) {
      EXPECT_TRUE(fs::is_regular_file(folder / "licenses" / notice)) << notice;
    }
    // OpenSSL is built from Debian's source, under the Apache License 2.0.
    std::ifstream openssl_licence(folder / "licenses" / "openssl.LICENSE");
    const std::string openssl_text((std::istreambuf_iterator<char>(openssl_licence)), std::istreambuf_iterator<char>());
    EXPECT_NE(openssl_text.find("Apache License"), std::string::npos);
    EXPECT_NE(openssl_text.find("Version 2.0"), std::string::npos);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(exe.parent_path().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "the archive holds more than one folder";
  }
}

// The RPMs carry the same static executable: no library requirement, the
// architecture of the executable, and it runs where rpm installed it.
TEST_F(ReleaseTest, RpmsHoldTheStaticExecutableAndRequireNoLibrary) {
  for (const std::string arch : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(arch);
    const std::string rpm =
        std::string(FENDREL_RELEASE_DIST) + "/fendrelupload-" FENDREL_PROJECT_VERSION "-1." + arch + ".rpm";
    ASSERT_TRUE(fs::is_regular_file(rpm)) << rpm << " is missing: run scripts/release.sh first";
    auto arch_tag = run_program({"/usr/bin/rpm", "-qp", "--qf", "%{ARCH}", rpm});
    EXPECT_EQ(arch_tag.out, arch) << arch_tag.err;
    auto requires_ = run_program({"/usr/bin/rpm", "-qpR", rpm});
    ASSERT_EQ(requires_.exit_status, 0) << requires_.err;
    EXPECT_EQ(requires_.out.find(".so"), std::string::npos) << requires_.out;

    const fs::path root = dir_ / ("rpm-root-" + arch);
    fs::create_directories(root);
    auto installed = run_program({"/usr/bin/rpm", "-i", "--nodeps", "--ignorearch", "--root", root.string(), "--dbpath",
                                  (root / "rpmdb").string(), rpm});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    const fs::path exe = root / "usr/bin/fendrelupload";
    auto elf = run_program({"/usr/bin/readelf", "-lW", exe.string()});
    EXPECT_EQ(elf.out.find("INTERP"), std::string::npos) << "has a program interpreter";
    std::vector<std::string> help{exe.string(), "--help"};
    if (arch == "aarch64") help.insert(help.begin(), FENDREL_QEMU_AARCH64);
    auto shown = run_program(help);
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_NE(shown.out.find("fendrelupload"), std::string::npos);
  }
}

std::string dist_file(const std::string& name) { return std::string(FENDREL_RELEASE_DIST) + "/" + name; }

// The Debian and RPM names of each architecture.
struct PackageArch {
  const char* arch;
  const char* deb_arch;
};
constexpr PackageArch kPackageArches[] = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};

std::string deb_path(const PackageArch& a) {
  return dist_file(std::string("fendrelupload_" FENDREL_PROJECT_VERSION "-1_") + a.deb_arch + ".deb");
}
std::string rpm_path(const PackageArch& a) {
  return dist_file(std::string("fendrelupload-" FENDREL_PROJECT_VERSION "-1.") + a.arch + ".rpm");
}

// A MANIFEST: component -> its other columns (upstream version, Debian
// source package, Debian source version, how it is in the executable).
std::map<std::string, std::vector<std::string>> parse_manifest(const std::string& text) {
  std::map<std::string, std::vector<std::string>> components;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream columns(line);
    std::string field;
    while (std::getline(columns, field, '\t')) fields.push_back(field);
    if (fields.empty()) continue;
    const std::string name = fields[0];
    fields.erase(fields.begin());
    components[name] = fields;
  }
  return components;
}

// A control field of a .deb; empty when it has none.
std::string deb_field(const std::string& deb, const std::string& field) {
  std::string value = run_program({"/usr/bin/dpkg-deb", "-f", deb, field}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string dpkg_query(const std::string& format, const std::string& package) {
  return run_program({"/usr/bin/dpkg-query", "-W", "-f=" + format, package}).out;
}

// Every archive's MANIFEST names each bundled component, in five columns;
// both architectures name one glibc, OpenSSL and libcurl; the program's line
// names the commit built.
TEST_F(ReleaseTest, ManifestsNameEveryComponentWithItsVersions) {
  const char* const kComponents[] = {"fendrelupload", "OpenSSL",   "libcurl",  "nghttp2", "zlib",
                                     "expat",         "RE2",       "utf8proc", "{fmt}",   "nlohmann/json",
                                     "glibc",         "libstdc++", "libgcc"};
  std::map<std::string, std::map<std::string, std::vector<std::string>>> manifests;
  for (const std::string arch : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(arch);
    const std::string text = read_file(unpack(arch).parent_path() / "MANIFEST");
    auto manifest = parse_manifest(text);
    for (const char* component : kComponents) {
      ASSERT_TRUE(manifest.contains(component)) << component << " is missing:\n" << text;
      const auto& fields = manifest[component];
      ASSERT_EQ(fields.size(), 4u) << component;
      for (const auto& field : fields) EXPECT_FALSE(field.empty()) << component;
    }
    EXPECT_EQ(manifest.size(), std::size(kComponents)) << text;
    for (const char* patch : {"curl-send-body-in-place.patch", "curl-http2-reset-after-response.patch"}) {
      EXPECT_NE(manifest["libcurl"][3].find(patch), std::string::npos) << patch;
    }
    manifests[arch] = manifest;
  }
  for (const char* shared : {"glibc", "OpenSSL", "libcurl", "fendrelupload"}) {
    EXPECT_EQ(manifests["x86_64"][shared][2], manifests["aarch64"][shared][2]) << shared;
  }
  EXPECT_EQ(manifests["x86_64"]["glibc"][1], "glibc");
  EXPECT_EQ(manifests["x86_64"]["glibc"][2], dpkg_query("${source:Version}", "libc6-dev:amd64"));
  auto head = run_program({"/usr/bin/git", "-C", FENDREL_SOURCE_DIR, "rev-parse", "HEAD"});
  ASSERT_EQ(head.exit_status, 0) << head.err;
  const std::string commit = head.out.substr(0, head.out.find('\n'));
  EXPECT_NE(manifests["x86_64"]["fendrelupload"][3].find("commit " + commit), std::string::npos)
      << manifests["x86_64"]["fendrelupload"][3] << " (dist/ built from another commit?)";
}

// Each .deb carries the archive's executable and MANIFEST, the licences and
// a machine-readable copyright file, depends on nothing and is lintian clean.
TEST_F(ReleaseTest, DebsHoldTheArchivesExecutableAndPassLintian) {
  for (const auto& a : kPackageArches) {
    SCOPED_TRACE(a.arch);
    const std::string deb = deb_path(a);
    ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is missing: run scripts/release.sh first";
    const fs::path exe = unpack(a.arch);
    EXPECT_EQ(deb_field(deb, "Architecture"), a.deb_arch);
    for (const char* field : {"Depends", "Pre-Depends", "Recommends"}) {
      EXPECT_EQ(deb_field(deb, field), "") << field;
    }
    EXPECT_NE(deb_field(deb, "Built-Using").find("glibc (= "), std::string::npos);
    EXPECT_TRUE(std::regex_match(deb_field(deb, "Maintainer"), std::regex("[^<]+ <[^@]+@[^>]+>")));
    EXPECT_EQ(deb_field(deb, "Homepage").rfind("http", 0), 0u);

    const fs::path tree = dir_ / ("deb-" + std::string(a.arch));
    ASSERT_EQ(run_program({"/usr/bin/dpkg-deb", "-x", deb, tree.string()}).exit_status, 0);
    EXPECT_EQ(sha256_hex(read_file(tree / "usr/bin/fendrelupload")), sha256_hex(read_file(exe)));
    const fs::path doc = tree / "usr/share/doc/fendrelupload";
    EXPECT_EQ(read_file(doc / "MANIFEST"), read_file(exe.parent_path() / "MANIFEST"));
    EXPECT_EQ(read_file(doc / "copyright")
                  .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u);
    EXPECT_TRUE(fs::is_regular_file(doc / "licenses/openssl.LICENSE"));
    EXPECT_TRUE(fs::is_regular_file(doc / "licenses/libc6-dev.copyright"));
    EXPECT_TRUE(fs::is_regular_file(tree / "usr/share/man/man1/fendrelupload.1.gz"));

    auto lintian = run_program({"/usr/bin/lintian", "--fail-on", "error,warning", deb},
                               {.env = {}, .timeout = std::chrono::minutes(5), .cwd = {}});
    EXPECT_EQ(lintian.exit_status, 0) << lintian.out << lintian.err;
    EXPECT_EQ(std::regex_search(lintian.out, std::regex("^[EW]: ", std::regex::multiline)), false) << lintian.out;
  }
}

class DebInstallTest : public ReleaseTest, public ::testing::WithParamInterface<DebianRootCase> {};

// The amd64 .deb installs with dpkg in (a copy of) a Debian root, its
// executable uploads there, and it removes cleanly. The cached root itself
// stays as debootstrap made it, for the other tests that copy it.
TEST_P(DebInstallTest, InstallsRunsAndUploads) {
  const DebianRootCase& c = GetParam();
  auto made = make_debian_root(c);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  const fs::path root = dir_ / "debian-root";
  auto copied =
      run_program({"/bin/cp", "-a", c.root, root.string()}, {.env = {}, .timeout = std::chrono::minutes(5), .cwd = {}});
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
  const fs::path run_dir = root / "tmp" / ("fendrel-deb-" + std::to_string(::getpid()));
  fs::create_directories(run_dir);
  const RemovedOnExit cleanup{run_dir};
  fs::copy_file(deb_path(kPackageArches[0]), run_dir / "fendrelupload.deb");
  write_file(run_dir / "ca.pem", read_file(state_.ca_file));
  write_file(root / "etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kHostName + "\n");
  const std::string content = test_content();
  write_file(run_dir / "report.bin", content);
  const std::string inside = "/tmp/" + run_dir.filename().string();
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

  auto installed = run_in_root(root, env, {"/usr/bin/dpkg", "-i", inside + "/fendrelupload.deb"});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  const std::string container = std::string("release-deb-") + c.suite + "-" + std::to_string(::getpid());
  std::vector<std::string> upload_env = env;
  upload_env.push_back("SSL_CERT_FILE=" + inside + "/ca.pem");
  auto result =
      run_in_root(root, upload_env,
                  {"/usr/bin/fendrelupload", "--url", new_container_url(container, true), inside + "/report.bin"});
  expect_uploaded(result, container, "report.bin", content);
  auto shown = run_in_root(root, env, {"/usr/bin/dpkg-query", "-L", "fendrelupload"});
  EXPECT_NE(shown.out.find("/usr/share/doc/fendrelupload/copyright"), std::string::npos) << shown.out;
  auto purged = run_in_root(root, env, {"/usr/bin/dpkg", "--purge", "fendrelupload"});
  EXPECT_EQ(purged.exit_status, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root / "usr/bin/fendrelupload"));
}

INSTANTIATE_TEST_SUITE_P(Release, DebInstallTest, ::testing::ValuesIn(kDebianRoots),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Each RPM carries the archive's executable, the licences under
// /usr/share/licenses/fendrelupload/ and the MANIFEST, and is rpmlint clean;
// installed by rpm into an empty root, the x86_64 one uploads from there.
TEST_F(ReleaseTest, RpmsCarryLicencesPassRpmlintAndUploadFromTheirRoot) {
  for (const auto& a : kPackageArches) {
    SCOPED_TRACE(a.arch);
    const std::string rpm = rpm_path(a);
    ASSERT_TRUE(fs::is_regular_file(rpm)) << rpm << " is missing: run scripts/release.sh first";
    auto lint = run_program({"/usr/bin/rpmlint", "-c", FENDREL_RPMLINT_CONFIG, rpm});
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
    EXPECT_NE(lint.out.find("0 errors, 0 warnings"), std::string::npos) << lint.out;
    auto info = run_program({"/usr/bin/rpm", "-qp", "--qf", "%{PACKAGER}|%{URL}|%{LICENSE}", rpm});
    EXPECT_TRUE(
        std::regex_match(info.out, std::regex("[^<|]+ <[^@|]+@[^>|]+>\\|https?://[^|]+\\|.*LGPL-2.1-or-later.*")))
        << info.out;

    const fs::path root = dir_ / ("rpm-root-" + std::string(a.arch));
    fs::create_directories(root);
    auto installed = run_program({"/usr/bin/rpm", "-i", "--nodeps", "--ignorearch", "--root", root.string(), "--dbpath",
                                  (root / "rpmdb").string(), rpm});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    const fs::path exe = unpack(a.arch);
    EXPECT_EQ(sha256_hex(read_file(root / "usr/bin/fendrelupload")), sha256_hex(read_file(exe)));
    EXPECT_EQ(read_file(root / "usr/share/doc/fendrelupload/MANIFEST"), read_file(exe.parent_path() / "MANIFEST"));
    for (const char* notice : {"openssl.LICENSE", "curl.COPYING", "libc6-dev.copyright", "libre2-dev.copyright"}) {
      EXPECT_TRUE(fs::is_regular_file(root / "usr/share/licenses/fendrelupload" / notice)) << notice;
    }
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/man/man1/fendrelupload.1.gz"));
  }
  // The x86_64 root, given a CA file and a host name, runs the upload.
  const fs::path root = dir_ / "rpm-root-x86_64";
  write_file(root / "etc/ssl/certs/ca-certificates.crt", read_file(state_.ca_file));
  write_file(root / "etc/hosts", std::string("127.0.0.1 ") + kHostName + "\n");
  write_file(root / "etc/resolv.conf", "");
  const std::string content = test_content();
  write_file(root / "tmp/report.bin", content);
  const std::string container = "release-rpm-" + std::to_string(::getpid());
  auto result =
      run_in_root(root, {}, {"/usr/bin/fendrelupload", "--url", new_container_url(container, true), "/tmp/report.bin"});
  expect_uploaded(result, container, "report.bin", content);
}

// The relink kit of each architecture links the release's executable again,
// byte for byte once stripped, and with LIBC_DIR takes the C library from
// there; the relinked x86_64 executable uploads.
TEST_F(ReleaseTest, RelinkKitLinksTheReleaseExecutableAgain) {
  for (const std::string arch : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(arch);
    const std::string kit_name = "fendrelupload-" FENDREL_PROJECT_VERSION "-relink-linux-" + arch;
    const std::string kit_archive = dist_file(kit_name + ".tar.gz");
    ASSERT_TRUE(fs::is_regular_file(kit_archive)) << kit_archive << " is missing: run scripts/release.sh first";
    ASSERT_EQ(run_program({"/bin/tar", "-xzf", kit_archive, "-C", dir_.string()}).exit_status, 0);
    const fs::path kit = dir_ / kit_name;
    for (const char* part : {"README", "link.sh", "link-command.txt", "MANIFEST", "obj/main.cpp.o", "lib/libcurl.a",
                             "lib/libcrypto.a", "lib/libfendrel_blobstore.a", "licenses/libc6-dev.copyright"}) {
      EXPECT_TRUE(fs::exists(kit / part)) << part;
    }
    const fs::path relinked = dir_ / ("relinked-" + arch);
    auto linked = run_program({(kit / "link.sh").string(), relinked.string()},
                              {.env = {}, .timeout = std::chrono::minutes(5), .cwd = {}});
    ASSERT_EQ(linked.exit_status, 0) << linked.out << linked.err;
    // The build machine's glibc (the compiler names it by a path of its own).
    EXPECT_NE(read_file(relinked.string() + ".map").find("/" + arch + "-linux-gnu/libc.a("), std::string::npos);
    const fs::path stripped = dir_ / ("relinked-stripped-" + arch);
    const std::string strip = arch == "x86_64" ? "/usr/bin/strip" : "/usr/bin/aarch64-linux-gnu-strip";
    ASSERT_EQ(run_program({strip, "--strip-all", "-o", stripped.string(), relinked.string()}).exit_status, 0);
    EXPECT_EQ(sha256_hex(read_file(stripped)), sha256_hex(read_file(unpack(arch))))
        << "the relinked executable differs from the release's";

    // A C library of one's own: here a copy of Debian's static glibc.
    const fs::path libc_dir = dir_ / ("my-glibc-" + arch);
    fs::create_directories(libc_dir);
    for (const char* file :
         {"libc.a", "libm.a", "libmvec.a", "libpthread.a", "libdl.a", "librt.a", "crt1.o", "crti.o", "crtn.o"}) {
      const fs::path from = fs::path("/usr/lib") / (arch + "-linux-gnu") / file;
      if (fs::exists(from)) fs::copy_file(from, libc_dir / file);
    }
    const fs::path own = dir_ / ("relinked-own-libc-" + arch);
    auto own_linked =
        run_program({(kit / "link.sh").string(), own.string()},
                    {.env = {{"LIBC_DIR", libc_dir.string()}}, .timeout = std::chrono::minutes(5), .cwd = {}});
    ASSERT_EQ(own_linked.exit_status, 0) << own_linked.out << own_linked.err;
    const std::string map = read_file(own.string() + ".map");
    EXPECT_NE(map.find(libc_dir.string() + "/libc.a("), std::string::npos)
        << "the C library is not the one of LIBC_DIR";
    EXPECT_NE(map.find(libc_dir.string() + "/crt1.o"), std::string::npos);
    EXPECT_EQ(map.find("-linux-gnu/libc.a("), std::string::npos) << "the system's C library is linked too";
  }

  const fs::path relinked = dir_ / "relinked-x86_64";
  const std::string content = test_content();
  write_file(dir_ / "report.bin", content);
  const std::string container = "release-relinked-" + std::to_string(::getpid());
  auto result = run_program({"/usr/bin/env", "-i", "SSL_CERT_FILE=" + state_.ca_file, relinked.string(), "--url",
                             new_container_url(container), (dir_ / "report.bin").string()});
  expect_uploaded(result, container, "report.bin", content);
}

// The GNU build ID readelf reads from an ELF file; empty without one.
std::string build_id_of(const std::string& file) {
  auto notes = run_program({"/usr/bin/readelf", "-nW", file});
  std::smatch m;
  static const std::regex kBuildId("Build ID: ([0-9a-f]+)");
  return std::regex_search(notes.out, m, kBuildId) ? m[1].str() : std::string();
}

class DebugFileTest : public ReleaseTest, public ::testing::WithParamInterface<std::string> {};

// A try that fails on purpose (the first connection of each block is cut
// before an answer) leaves its frame trace in the diagnostic log; the
// release's debug file of that architecture has the shipped executable's
// build ID, and eu-addr2line turns the trace's offsets into the functions
// and source lines that made the request.
TEST_P(DebugFileTest, SymbolizesTheTraceOfAFailedTry) {
  using fendrel::test::Action;
  using fendrel::test::RecordedRequest;
  const std::string arch = GetParam();
  const fs::path exe = unpack(arch);
  ASSERT_TRUE(fs::is_regular_file(exe));
  const std::string debug = dist_file("fendrelupload-" FENDREL_PROJECT_VERSION "-linux-" + arch + ".debug");
  ASSERT_TRUE(fs::is_regular_file(debug)) << debug << " is missing: run scripts/release.sh first";
  const std::string sums = read_file(dist_file("SHA256SUMS"));
  EXPECT_NE(sums.find(sha256_hex(read_file(debug)) + "  " + fs::path(debug).filename().string() + "\n"),
            std::string::npos)
      << sums;

  fendrel::test::TestCertificates certs;
  fendrel::test::FakeService fake({.cert_file = certs.cert_file(), .key_file = certs.key_file()});
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (fendrel::test::is_put_block(r) && r.attempt == 1) return Action::drop_before_response();
    return std::nullopt;
  });
  write_file(dir_ / "report.bin", "a short report\n");
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "SSL_CERT_FILE=" + certs.ca_file(), "FENDRELUPLOAD_LOG=all"};
  if (arch == "aarch64") argv.push_back(FENDREL_QEMU_AARCH64);
  for (const std::string& arg :
       {exe.string(), std::string("--url"), fake.url("tracebox?sv=2020-10-02&sr=c&sp=cw&sig=TraceSig"),
        (dir_ / "report.bin").string()}) {
    argv.push_back(arg);
  }
  auto result = run_program(argv, {.env = {}, .timeout = std::chrono::seconds(110), .cwd = dir_.string()});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;

  // The failed try's error, then the trace: the build, then its frames.
  std::smatch m;
  static const std::regex kTrace(
      R"(   ERROR:\n[^\n]+\nfendrelupload ([0-9.]+) ([a-z0-9_]+) build-id ([0-9a-f]+)\n((?:fendrelupload\+0x[0-9a-f]+\n)+)\n)");
  ASSERT_TRUE(std::regex_search(result.err, m, kTrace)) << result.err;
  EXPECT_EQ(m[1].str(), FENDREL_PROJECT_VERSION);
  EXPECT_EQ(m[2].str(), arch);
  const std::string build_id = m[3].str();
  EXPECT_EQ(build_id, build_id_of(exe.string()));
  EXPECT_EQ(build_id_of(debug), build_id) << "the debug file is another build's";
  std::vector<std::string> offsets;
  std::istringstream frames(m[4].str());
  for (std::string frame; std::getline(frames, frame);) offsets.push_back(frame.substr(frame.find('+') + 1));
  EXPECT_GE(offsets.size(), 4u);
  EXPECT_LE(offsets.size(), 32u);

  std::vector<std::string> symbolize = {FENDREL_EU_ADDR2LINE, "-f", "-i", "-C", "-e", debug};
  symbolize.insert(symbolize.end(), offsets.begin(), offsets.end());
  auto named = run_program(symbolize);
  ASSERT_EQ(named.exit_status, 0) << named.err;
  for (const char* expected : {"fendrel::blobstore::stack_trace", "log_try", "WorkerPool::work()",
                               "./src/blobstore/stack_trace.cpp:", "./src/blobstore/pipeline.cpp:"}) {
    EXPECT_NE(named.out.find(expected), std::string::npos) << expected << " missing from:\n" << named.out;
  }
  // A function and its place per line pair; glibc's have no lines ("??:0").
  std::istringstream lines(named.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line, "??") << "an offset outside any function:\n" << named.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Release, DebugFileTest, ::testing::Values("x86_64", "aarch64"),
                         [](const auto& test_case) { return test_case.param; });

}  // namespace
