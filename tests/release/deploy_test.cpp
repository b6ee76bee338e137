// The release as a company's IT department takes it (scripts/release.sh
// with --sign-key; scripts/test.sh --release signs with a throw-away key):
//
// - the signatures, checked with the ordinary tools (gpg --verify for
//   SHA256SUMS.asc, rpm -K for the RPMs; apt and dnf check the
//   repositories below), and a file changed after signing failing each;
// - the bill of materials beside and inside every archive and package:
//   valid CycloneDX 1.5 for the CycloneDX project's own validator, naming
//   every library of the executable's link map at the version the build
//   used, and the MANIFEST's components with their patches;
// - installs from the release's repositories as users make them: apt-get
//   from the apt repository (signed-by the exported key) in Debian 11 and 12
//   roots, dnf (gpgcheck=1, repo_gpgcheck=1) into empty roots for both
//   architectures, then the upgrade to the next release's packages
//   (FENDREL_RELEASE_UPGRADE_DIST, package release 2);
// - the arm64 .deb installed into an arm64 Debian root and the aarch64
//   programs run there under qemu-aarch64-static: --help and an upload to
//   the emulator.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "azurite_client.h"
#include "debian_roots.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::azurite::Client;
using fendrel::test::DebianRootCase;
using fendrel::test::kDebianRoots;
using fendrel::test::make_debian_root;
using fendrel::test::ProgramResult;
using fendrel::test::run_program;
using nlohmann::json;

// The name the roots' /etc/hosts give the loopback address, which the
// emulator's certificate carries (scripts/azurite.sh).
constexpr const char* kHostName = "devstoreaccount1.azurite.test";
constexpr const char* kVersion = FENDREL_PROJECT_VERSION;
const std::string kDist = FENDREL_RELEASE_DIST;
const std::string kUpgradeDist = FENDREL_RELEASE_UPGRADE_DIST;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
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

// The release's package files of each architecture.
struct Arch {
  const char* name;      // x86_64, aarch64
  const char* deb_arch;  // amd64, arm64
};
constexpr Arch kArches[] = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};

std::string archive_name(const Arch& a) {
  return std::string("fendrelupload-") + kVersion + "-linux-" + a.name + ".tar.gz";
}
std::string deb_name(const Arch& a, int release = 1) {
  return std::string("fendrelupload_") + kVersion + "-" + std::to_string(release) + "_" + a.deb_arch + ".deb";
}
std::string rpm_name(const Arch& a, int release = 1) {
  return std::string("fendrelupload-") + kVersion + "-" + std::to_string(release) + "." + a.name + ".rpm";
}

// A package URL's version as the bill of materials writes it.
std::string purl_version(const std::string& version) {
  std::string out;
  for (char c : version) {
    if (c == '%') out += "%25";
    else if (c == ':') out += "%3A";
    else if (c == '+') out += "%2B";
    else out += c;
  }
  return out;
}

// The base URL the release's repository files name (the gpgkey= line of
// fendrelupload.repo ends in /KEY.asc).
std::string repository_base_url() {
  std::smatch m;
  const std::string repo = read_file(kDist + "/fendrelupload.repo");
  static const std::regex kKey(R"(gpgkey=(\S+)/KEY\.asc)");
  return std::regex_search(repo, m, kKey) ? m[1].str() : std::string();
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Copies a folder tree as it is (owners, modes, links).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  auto copied = run_program({"/bin/cp", "-a", from.string(), to.string()},
                            {.env = {}, .timeout = std::chrono::minutes(5), .cwd = {}});
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
}

// Changes one byte of `path`'s copy in place, `from_end` bytes before its end.
void change_a_byte(const fs::path& path, std::size_t from_end) {
  std::string content = read_file(path);
  ASSERT_GT(content.size(), from_end);
  content[content.size() - 1 - from_end] ^= 0x01;
  write_file(path, content);
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fendrel-deploy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto state = fendrel::azurite::read_state(FENDREL_AZURITE_STATE);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    state_ = *state;
    for (const char* file :
         {"SHA256SUMS", "SHA256SUMS.asc", "KEY.asc", "KEY.gpg", "fendrelupload.repo", "fendrelupload.sources"}) {
      ASSERT_TRUE(fs::is_regular_file(kDist + "/" + file))
          << kDist << "/" << file << " is missing: run scripts/test.sh --release (a signed release)";
    }
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A new container and its URL in the production form
  // https://ACCOUNT.HOST:PORT/CONTAINER?SAS, by the roots' host name.
  std::string new_container_url(const std::string& name) {
    Client client(state_.https_endpoint, state_.ca_file);
    auto created = client.create_container(name);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    std::string url = client.container_url(name);
    const std::string account_path = "/" + std::string(fendrel::azurite::kAccount) + "/";
    url.replace(url.find(account_path), account_path.size(), "/");
    url.replace(url.find("127.0.0.1"), std::string("127.0.0.1").size(), kHostName);
    return url;
  }

  // Runs `argv` inside `root` (chroot; in a user namespace when not root)
  // with exactly the environment `env`.
  static ProgramResult run_in_root(const fs::path& root, const std::vector<std::string>& env,
                                   const std::vector<std::string>& argv,
                                   std::chrono::seconds timeout = std::chrono::seconds(300)) {
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), env.begin(), env.end());
    if (::geteuid() != 0) {
      command.push_back("/usr/bin/unshare");
      command.push_back("--map-root-user");
    }
    command.push_back("/usr/sbin/chroot");
    command.push_back(root.string());
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command, {.env = {}, .timeout = timeout, .cwd = {}});
  }

  // Gives `root` what an upload from it needs (the emulator's CA as the
  // system bundle, /etc/hosts naming it) and uploads a file with the
  // program at `program` (run through `runner`, e.g. qemu, when not empty);
  // checks that the blob the printed identifier names holds the file.
  void expect_upload_from(const fs::path& root, const std::string& program, const std::string& runner,
                          const std::string& container) {
    write_file(root / "etc/ssl/certs/ca-certificates.crt", read_file(state_.ca_file));
    write_file(root / "etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kHostName + "\n");
    if (!fs::exists(root / "etc/resolv.conf")) write_file(root / "etc/resolv.conf", "");
    std::string content(2 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    write_file(root / "tmp/report.bin", content);
    std::vector<std::string> argv;
    if (!runner.empty()) argv.push_back(runner);
    argv.insert(argv.end(), {program, "--url", new_container_url(container), "/tmp/report.bin"});
    auto result = run_in_root(root, {"PATH=/usr/bin:/bin"}, argv, std::chrono::seconds(150));
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::smatch m;
    static const std::regex kSuccess(
        R"re(Upload complete; tell support the following upload identifier: "([a-z2-7]{10})"\n$)re");
    ASSERT_TRUE(std::regex_search(result.err, m, kSuccess)) << result.err;
    Client client(state_.https_endpoint, state_.ca_file);
    auto stored = client.get_blob(container, m[1].str() + "/report.bin");
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(sha256_hex(*stored), sha256_hex(content)) << "the blob differs from the file";
  }

  // Runs the program at `program` in `root` with --help; expects the usage.
  static void expect_help_from(const fs::path& root, const std::string& program, const std::string& runner) {
    std::vector<std::string> argv;
    if (!runner.empty()) argv.push_back(runner);
    argv.insert(argv.end(), {program, "--help"});
    auto shown = run_in_root(root, {"PATH=/usr/bin:/bin", "COLUMNS=80"}, argv);
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_NE(shown.out.find("fendrelupload"), std::string::npos) << shown.out;
  }

  // A GnuPG home holding only the release's public key.
  fs::path keyring_with_release_key() {
    const fs::path home = dir_ / "gnupg";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    auto imported =
        run_program({"/usr/bin/gpg", "--batch", "--homedir", home.string(), "--import", kDist + "/KEY.asc"});
    EXPECT_EQ(imported.exit_status, 0) << imported.err;
    return home;
  }

  fs::path dir_;
  fendrel::azurite::EmulatorState state_;
};

// --- Signatures --------------------------------------------------------------

// SHA256SUMS.asc is a good signature by the exported key over SHA256SUMS,
// which sums every file it names; a changed SHA256SUMS fails gpg --verify.
TEST_F(DeployTest, Sha256sumsSignatureVerifiesWithGpgAndFailsOnAChange) {
  const fs::path home = keyring_with_release_key();
  auto verified = run_program({"/usr/bin/gpg", "--batch", "--homedir", home.string(), "--verify",
                               kDist + "/SHA256SUMS.asc", kDist + "/SHA256SUMS"});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_NE(verified.err.find("Good signature from \"fendrelupload release tests"), std::string::npos) << verified.err;
  auto summed = run_program({"/usr/bin/sha256sum", "--strict", "-c", "SHA256SUMS"},
                            {.env = {}, .timeout = std::chrono::seconds(60), .cwd = kDist});
  EXPECT_EQ(summed.exit_status, 0) << summed.out << summed.err;
  for (const Arch& a : kArches) {
    for (const std::string& name : {archive_name(a), deb_name(a), rpm_name(a), archive_name(a) + ".cdx.json"}) {
      EXPECT_NE(summed.out.find(name + ": OK"), std::string::npos) << name << " is not summed:\n" << summed.out;
    }
  }

  const fs::path changed = dir_ / "SHA256SUMS";
  fs::copy_file(kDist + "/SHA256SUMS", changed);
  change_a_byte(changed, 2);
  auto refused = run_program(
      {"/usr/bin/gpg", "--batch", "--homedir", home.string(), "--verify", kDist + "/SHA256SUMS.asc", changed.string()});
  EXPECT_NE(refused.exit_status, 0) << refused.err;
  EXPECT_NE(refused.err.find("BAD signature"), std::string::npos) << refused.err;
}

// Each RPM's header signature is OK for rpm -K once the key is imported, and
// not OK for a copy with one byte of its payload changed.
TEST_F(DeployTest, RpmSignaturesVerifyWithRpmAndFailOnAChange) {
  const fs::path db = dir_ / "rpmdb";
  fs::create_directories(db);
  auto imported = run_program({"/usr/bin/rpm", "--dbpath", db.string(), "--import", kDist + "/KEY.asc"});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  for (const Arch& a : kArches) {
    SCOPED_TRACE(a.name);
    const std::string rpm = kDist + "/" + rpm_name(a);
    auto checked = run_program({"/usr/bin/rpm", "--dbpath", db.string(), "-K", rpm});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("digests signatures OK"), std::string::npos) << checked.out;
    auto verbose = run_program({"/usr/bin/rpm", "--dbpath", db.string(), "-Kv", rpm});
    EXPECT_TRUE(std::regex_search(verbose.out, std::regex(R"(Header V4 RSA/SHA\d+ Signature, key ID [0-9a-f]{8}: OK)")))
        << verbose.out;

    const fs::path changed = dir_ / rpm_name(a);
    fs::copy_file(rpm, changed);
    change_a_byte(changed, 4096);
    auto refused = run_program({"/usr/bin/rpm", "--dbpath", db.string(), "-K", changed.string()});
    EXPECT_NE(refused.exit_status, 0) << refused.out;
    EXPECT_EQ(refused.out.find("signatures OK"), std::string::npos) << refused.out;
  }
}

// --- The bill of materials ------------------------------------------------------

// The bill of materials inside the archive, the .deb and the .rpm of ARCH.
std::map<std::string, std::string> sboms_inside(const Arch& a, const fs::path& scratch) {
  const std::string doc = "usr/share/doc/fendrelupload/sbom.cdx.json";
  const fs::path base = scratch / a.name;
  fs::create_directories(base);
  const std::string folder = std::string("fendrelupload-") + kVersion + "-linux-" + a.name;
  const std::vector<std::pair<std::string, std::string>> extract = {
      {"archive", "tar -xzf '" + kDist + "/" + archive_name(a) + "' -C '" + base.string() + "' '" + folder +
                      "/sbom.cdx.json'"
                      " && cat '" +
                      base.string() + "/" + folder + "/sbom.cdx.json'"},
      {"deb", "dpkg-deb --fsys-tarfile '" + kDist + "/" + deb_name(a) + "' | tar -xOf - ./" + doc},
      {"rpm", "rpm2cpio '" + kDist + "/" + rpm_name(a) + "' | cpio --quiet -i --to-stdout ./" + doc},
  };
  std::map<std::string, std::string> found;
  for (const auto& [where, command] : extract) {
    auto out = run_program({"/bin/bash", "-o", "pipefail", "-c", command});
    EXPECT_EQ(out.exit_status, 0) << where << ": " << out.err;
    found[where] = out.out;
  }
  return found;
}

std::string validator_output(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"/usr/bin/env", "node", FENDREL_SBOM_VALIDATOR};
  argv.insert(argv.end(), files.begin(), files.end());
  auto result = run_program(argv);
  return std::to_string(result.exit_status) + "\n" + result.out + result.err;
}

// Beside each archive, .deb and .rpm, and inside each: one document, valid
// CycloneDX 1.5 for the CycloneDX project's validator (which refuses a
// licence that is no SPDX identifier).
TEST_F(DeployTest, SbomIsValidCycloneDxBesideAndInsideEveryArchiveAndPackage) {
  std::vector<std::string> beside;
  for (const Arch& a : kArches) {
    SCOPED_TRACE(a.name);
    const std::string sbom = read_file(kDist + "/" + archive_name(a) + ".cdx.json");
    ASSERT_FALSE(sbom.empty());
    for (const std::string& name : {archive_name(a), deb_name(a), rpm_name(a)}) {
      beside.push_back(kDist + "/" + name + ".cdx.json");
      EXPECT_EQ(read_file(beside.back()), sbom) << beside.back();
    }
    for (const auto& [where, inside] : sboms_inside(a, dir_)) EXPECT_EQ(inside, sbom) << "inside the " << where;
  }
  EXPECT_EQ(validator_output(beside).rfind("0\n", 0), 0u) << validator_output(beside);

  json changed = json::parse(read_file(beside[0]));
  changed["components"][0]["licenses"] = json::parse(R"([{"license": {"id": "Not-A-Licence"}}])");
  write_file(dir_ / "changed.cdx.json", changed.dump());
  const std::string refused = validator_output({(dir_ / "changed.cdx.json").string()});
  EXPECT_EQ(refused.rfind("1\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("invalid: "), std::string::npos) << refused;
}

// Every static archive and object file the executable's link took from
// outside its own build (lld's map names each) belongs to a component of
// the bill of materials: its package URL names the Debian source package
// and version that file came from (OpenSSL and libcurl: the cache folder
// they were built in). The program's own entry has its version and the
// executable's SHA-256.
TEST_F(DeployTest, SbomNamesEveryLibraryOfTheLinkMapAtItsVersion) {
  for (const Arch& a : kArches) {
    SCOPED_TRACE(a.name);
    const json bom = json::parse(read_file(kDist + "/" + archive_name(a) + ".cdx.json"));
    std::set<std::string> purls;
    for (const auto& component : bom["components"]) purls.insert(component["purl"].get<std::string>());
    const json& program = bom["metadata"]["component"];
    EXPECT_EQ(program["version"], kVersion);
    const fs::path exe_dir = dir_ / ("exe-" + std::string(a.name));
    fs::create_directories(exe_dir);
    ASSERT_EQ(run_program({"/bin/tar", "-xzf", kDist + "/" + archive_name(a), "-C", exe_dir.string()}).exit_status, 0);
    const std::string exe =
        read_file(exe_dir / (std::string("fendrelupload-") + kVersion + "-linux-" + a.name) / "fendrelupload");
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(program["hashes"][0]["alg"], "SHA-256");
    EXPECT_EQ(program["hashes"][0]["content"], sha256_hex(exe));

    const fs::path build = fs::path(FENDREL_RELEASE_BUILD_DIR) / a.name;
    const std::string map = read_file(build / "fendrelupload.map");
    ASSERT_FALSE(map.empty()) << "no link map in " << build;
    std::set<std::string> inputs;
    static const std::regex kInput(R"(\s(/[^\s():]+\.(a|o))(\(|:|\s))");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), kInput); it != std::sregex_iterator(); ++it) {
      inputs.insert(fs::weakly_canonical((*it)[1].str()).string());
    }
    std::size_t from_debian = 0, from_cache = 0;
    static const std::regex kCacheBuilt(R"(/deps/[a-z0-9_]+/(openssl|curl)-([^/]+)-[0-9a-f]{16}/)");
    for (const std::string& input : inputs) {
      if (input.starts_with(build.string() + "/")) continue;  // the program's own objects
      std::smatch m;
      std::string source, version;
      if (std::regex_search(input, m, kCacheBuilt)) {
        source = m[1].str();
        version = m[2].str();
        ++from_cache;
      } else {
        auto owner = run_program({"/usr/bin/dpkg-query", "-S", input});
        ASSERT_EQ(owner.exit_status, 0) << input << " belongs to no Debian package: " << owner.err;
        const std::string package = owner.out.substr(0, owner.out.find(": "));
        auto fields = run_program({"/usr/bin/dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package});
        std::istringstream words(fields.out);
        words >> source >> version;
        ++from_debian;
      }
      const std::string purl =
          "pkg:deb/debian/" + source + "@" + purl_version(version) + "?arch=source&distro=debian-12";
      EXPECT_TRUE(purls.contains(purl)) << input << " (" << purl << ") is not in the bill of materials";
    }
    EXPECT_GE(from_cache, 3u) << "libssl, libcrypto and libcurl not found in the link map";
    EXPECT_GE(from_debian, 8u) << "the Debian archives not found in the link map";
  }
}

// The components are the MANIFEST's, with its versions and source packages;
// libcurl's pedigree carries the project's patches, each its file's text.
TEST_F(DeployTest, SbomListsTheManifestsComponentsWithTheirPatches) {
  for (const Arch& a : kArches) {
    SCOPED_TRACE(a.name);
    const json bom = json::parse(read_file(kDist + "/" + archive_name(a) + ".cdx.json"));
    auto manifest = run_program({"/bin/bash", "-o", "pipefail", "-c",
                                 "dpkg-deb --fsys-tarfile '" + kDist + "/" + deb_name(a) +
                                     "' | tar -xOf - ./usr/share/doc/fendrelupload/MANIFEST"});
    ASSERT_EQ(manifest.exit_status, 0) << manifest.err;
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(manifest.out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
      lines[fields[0]] = fields;
    }
    ASSERT_TRUE(lines.contains("fendrelupload"));
    EXPECT_EQ(bom["metadata"]["component"]["version"], lines["fendrelupload"][1]);
    lines.erase("fendrelupload");
    ASSERT_EQ(bom["components"].size(), lines.size());
    for (const auto& component : bom["components"]) {
      const std::string name = component["name"];
      ASSERT_TRUE(lines.contains(name)) << name << " is not in the MANIFEST";
      const auto& fields = lines[name];
      EXPECT_EQ(component["version"], fields[1]) << name;
      EXPECT_EQ(component["purl"],
                "pkg:deb/debian/" + fields[2] + "@" + purl_version(fields[3]) + "?arch=source&distro=debian-12")
          << name;
      EXPECT_TRUE(component.contains("licenses")) << name;
    }
    for (const char* runtime : {"glibc", "libstdc++", "libgcc"}) EXPECT_TRUE(lines.contains(runtime)) << runtime;

    const json* curl = nullptr;
    for (const auto& component : bom["components"]) {
      if (component["name"] == "libcurl") curl = &component;
    }
    ASSERT_NE(curl, nullptr);
    std::set<std::string> patch_texts;
    for (const auto& patch : (*curl)["pedigree"]["patches"]) {
      EXPECT_EQ(patch["type"], "unofficial");
      patch_texts.insert(patch["diff"]["text"]["content"].get<std::string>());
    }
    std::set<std::string> expected;
    for (const auto& entry : fs::directory_iterator(fs::path(FENDREL_SOURCE_DIR) / "scripts/patches")) {
      if (entry.path().filename().string().starts_with("curl-")) expected.insert(read_file(entry.path()));
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(patch_texts, expected) << "libcurl's patches in the bill of materials are not scripts/patches/curl-*";
  }
}

// --- apt ----------------------------------------------------------------------

class AptRepositoryTest : public DeployTest, public ::testing::WithParamInterface<DebianRootCase> {};

// In a copy of a Debian root with no source but the release's (the key in
// /usr/share/keyrings, the release's fendrelupload.sources pointed at the
// repository copied into the root): apt-get update and install, the program
// uploads; the next release's repository in its place, apt-get upgrade
// installs package release 2; a Release changed after signing fails
// apt-get update.
TEST_P(AptRepositoryTest, InstallsUpgradesAndRefusesAChangedRelease) {
  const DebianRootCase& c = GetParam();
  auto made = make_debian_root(c);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  const fs::path root = dir_ / "root";
  copy_tree(c.root, root);
  ASSERT_FALSE(HasFailure());
  fs::remove(root / "etc/apt/sources.list");
  fs::copy_file(kDist + "/KEY.gpg", root / "usr/share/keyrings/fendrelupload-archive-keyring.gpg");
  const std::string base = repository_base_url();
  ASSERT_FALSE(base.empty()) << read_file(kDist + "/fendrelupload.repo");
  write_file(root / "etc/apt/sources.list.d/fendrelupload.sources",
             replaced_all(read_file(kDist + "/fendrelupload.sources"), base, "file:/srv/fendrelupload"));
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive"};
  auto apt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/apt-get", "-q", "-y"});
    return run_in_root(root, env, args);
  };

  copy_tree(kDist + "/apt", root / "srv/fendrelupload/apt");
  auto updated = apt({"update"});
  ASSERT_EQ(updated.exit_status, 0) << updated.out << updated.err;
  auto installed = apt({"install", "fendrelupload"});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  auto version = run_in_root(root, env, {"/usr/bin/dpkg-query", "-W", "-f=${Version}", "fendrelupload"});
  EXPECT_EQ(version.out, std::string(kVersion) + "-1");
  expect_upload_from(root, "/usr/bin/fendrelupload", "",
                     std::string("release-apt-") + c.suite + "-" + std::to_string(::getpid()));

  fs::remove_all(root / "srv/fendrelupload/apt");
  copy_tree(kUpgradeDist + "/apt", root / "srv/fendrelupload/apt");
  ASSERT_FALSE(HasFailure());
  updated = apt({"update"});
  ASSERT_EQ(updated.exit_status, 0) << updated.out << updated.err;
  auto upgraded = apt({"upgrade"});
  ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
  version = run_in_root(root, env, {"/usr/bin/dpkg-query", "-W", "-f=${Version}", "fendrelupload"});
  EXPECT_EQ(version.out, std::string(kVersion) + "-2") << upgraded.out;
  expect_help_from(root, "/usr/bin/fendrelupload", "");

  // The index changed after signing: InRelease and Release alike.
  for (const char* file : {"InRelease", "Release"}) {
    const fs::path release = root / "srv/fendrelupload/apt/dists/stable" / file;
    write_file(release, replaced_all(read_file(release), "Label: fendrelupload", "Label: fendrelupload-changed"));
  }
  fs::remove_all(root / "var/lib/apt/lists");
  fs::create_directories(root / "var/lib/apt/lists/partial");
  auto refused = apt({"update"});
  EXPECT_NE(refused.exit_status, 0) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("BADSIG"), std::string::npos) << refused.out << refused.err;
}

INSTANTIATE_TEST_SUITE_P(Release, AptRepositoryTest, ::testing::ValuesIn(kDebianRoots),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// --- dnf ----------------------------------------------------------------------

class DnfRepositoryTest : public DeployTest, public ::testing::WithParamInterface<Arch> {};

// Debian's dnf installs into an empty root from the release's rpm repository
// with the release's fendrelupload.repo (gpgcheck=1, repo_gpgcheck=1; its
// URLs pointed at a copy of the repositories), the program runs there
// (aarch64: under qemu) and uploads; with the next release's repositories in
// place, dnf upgrade installs package release 2; a repomd.xml changed after
// signing is refused.
TEST_P(DnfRepositoryTest, InstallsUpgradesAndRefusesAChangedRepomd) {
  const Arch& a = GetParam();
  const bool emulated = std::string(a.name) != "x86_64";
  const fs::path served = dir_ / "served";
  const fs::path root = dir_ / "root";
  const fs::path repos = dir_ / "repos.d";
  fs::create_directories(root);
  const std::string base = repository_base_url();
  ASSERT_FALSE(base.empty()) << read_file(kDist + "/fendrelupload.repo");
  write_file(repos / "fendrelupload.repo",
             replaced_all(read_file(kDist + "/fendrelupload.repo"), base, "file://" + served.string()));
  auto serve = [&](const std::string& dist) {
    std::error_code ignored;
    fs::remove_all(served, ignored);
    copy_tree(dist + "/rpm", served / "rpm");
    fs::copy_file(dist + "/KEY.asc", served / "KEY.asc");
  };
  auto dnf = [&](std::vector<std::string> args, const fs::path& cache) {
    std::vector<std::string> argv = {"/usr/bin/dnf",
                                     "-y",
                                     "--installroot=" + root.string(),
                                     "--releasever=1",
                                     "--setopt=reposdir=" + repos.string(),
                                     "--setopt=cachedir=" + cache.string(),
                                     "--setopt=install_weak_deps=False"};
    if (emulated) argv.push_back(std::string("--forcearch=") + a.name);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {.env = {}, .timeout = std::chrono::minutes(5), .cwd = {}});
  };
  auto installed_version = [&] {
    return run_program({"/usr/bin/rpm", "--root", root.string(), "-q", "--qf", "%{VERSION}-%{RELEASE}.%{ARCH}",
                        "fendrelupload"})
        .out;
  };

  serve(kDist);
  ASSERT_FALSE(HasFailure());
  auto installed = dnf({"install", "fendrelupload"}, dir_ / "cache");
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  EXPECT_EQ(installed_version(), std::string(kVersion) + "-1." + a.name);
  std::string runner;
  if (emulated) {
    fs::copy_file(FENDREL_QEMU_AARCH64, root / "usr/bin/qemu-aarch64-static");
    runner = "/usr/bin/qemu-aarch64-static";
  }
  expect_help_from(root, "/usr/bin/fendrelupload", runner);
  expect_upload_from(root, "/usr/bin/fendrelupload", runner,
                     std::string("release-dnf-") + a.deb_arch + "-" + std::to_string(::getpid()));

  serve(kUpgradeDist);
  ASSERT_FALSE(HasFailure());
  auto upgraded = dnf({"--refresh", "upgrade"}, dir_ / "cache");
  ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(installed_version(), std::string(kVersion) + "-2." + a.name) << upgraded.out;

  const fs::path repomd = served / "rpm" / a.name / "repodata/repomd.xml";
  write_file(repomd, replaced_all(read_file(repomd), "<revision>", "<revision>1"));
  // Debian's dnf.conf skips a repository it cannot use; dnf's own default,
  // and the only way the refusal shows in the exit status, is not to.
  auto refused = dnf({"--setopt=skip_if_unavailable=False", "makecache"}, dir_ / "fresh-cache");
  EXPECT_NE(refused.exit_status, 0) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("repomd.xml GPG signature verification error"), std::string::npos) << refused.err;
}

INSTANTIATE_TEST_SUITE_P(Release, DnfRepositoryTest, ::testing::ValuesIn(kArches),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// --- The arm64 .deb -------------------------------------------------------------

// The arm64 .deb goes into (a copy of) an arm64 Debian 12 root by dpkg with
// the architecture forced (this machine's dpkg: the root's own cannot run
// here); its executable runs there under qemu: --help, and an upload.
TEST_F(DeployTest, Arm64DebInstallsIntoAnArm64RootAndRunsThereUnderQemu) {
  auto made = run_program({FENDREL_DEBIAN_ROOT_SCRIPT, FENDREL_DEBIAN12_ARM64_ROOT, "bookworm", "arm64"},
                          {.env = {}, .timeout = std::chrono::minutes(14), .cwd = {}});
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  const fs::path root = dir_ / "arm64-root";
  copy_tree(FENDREL_DEBIAN12_ARM64_ROOT, root);
  ASSERT_FALSE(HasFailure());
  // Its programs are AArch64 executables (ELF e_machine 183).
  const std::string elf = read_file(root / "usr/bin/dpkg").substr(0, 20);
  ASSERT_EQ(elf.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(elf[18]) | (static_cast<unsigned char>(elf[19]) << 8), 183)
      << "not an arm64 root";
  const std::string deb = kDist + "/" + deb_name(kArches[1]);
  auto installed = run_program({"/usr/bin/dpkg", "--root=" + root.string(), "--force-architecture", "-i", deb});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  auto shown = run_program(
      {"/usr/bin/dpkg-query", "--root=" + root.string(), "-W", "-f=${Version} ${Architecture}", "fendrelupload"});
  EXPECT_EQ(shown.out, std::string(kVersion) + "-1 arm64");
  fs::copy_file(FENDREL_QEMU_AARCH64, root / "usr/bin/qemu-aarch64-static");
  expect_help_from(root, "/usr/bin/fendrelupload", "/usr/bin/qemu-aarch64-static");
  expect_upload_from(root, "/usr/bin/fendrelupload", "/usr/bin/qemu-aarch64-static",
                     "release-arm64-deb-" + std::to_string(::getpid()));
}

}  // namespace
