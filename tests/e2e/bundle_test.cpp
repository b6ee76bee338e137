// The relocatable bundle (build target `bundle`): unpacked into an empty
// folder and started with an empty environment and no library path, it loads
// every library outside glibc from its own lib/ folder and uploads to the
// local blob storage emulator. The emulator comes from the azurite fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "azurite_client.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::azurite::Client;
using fendrel::test::run_program;

// Sonames of glibc itself: always the running system's own.
bool is_glibc(const std::string& soname) {
  static const std::regex kGlibc(
      R"((ld-linux.*|libc|libm|libmvec|libpthread|libdl|librt|libresolv|libutil|libanl)\.so\..*|linux-vdso\.so\.1)");
  return std::regex_match(soname, kGlibc);
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fendrel-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto unpacked = run_program({"/bin/tar", "-xzf", FENDREL_BUNDLE_ARCHIVE, "-C", dir_.string()});
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
    bundle_ = dir_ / FENDREL_BUNDLE_NAME;
    exe_ = (bundle_ / "fendrelupload").string();
    ASSERT_TRUE(fs::is_regular_file(exe_)) << "no executable at the bundle's top: " << exe_;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  fs::path bundle_;
  std::string exe_;
};

TEST_F(BundleTest, EveryLibraryOutsideGlibcResolvesInsideTheBundle) {
  auto ldd = run_program({"/usr/bin/env", "-i", "LD_LIBRARY_PATH=", "/usr/bin/ldd", exe_});
  ASSERT_EQ(ldd.exit_status, 0) << ldd.err;
  EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;

  const std::string lib_dir = (bundle_ / "lib").string() + "/";
  std::set<std::string> bundled;
  std::istringstream lines(ldd.out);
  std::string soname, arrow, path;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    if (!(fields >> soname >> arrow >> path) || arrow != "=>" || is_glibc(soname)) continue;
    EXPECT_EQ(path, lib_dir + soname) << "loaded from outside the bundle";
    bundled.insert(soname);
  }
  // The transport's library and its own dependencies come from the bundle.
  EXPECT_TRUE(bundled.contains("libcurl.so.4")) << ldd.out;
  EXPECT_TRUE(bundled.contains("libssl.so.3")) << ldd.out;
  EXPECT_TRUE(bundled.contains("libnghttp2.so.14")) << ldd.out;
  // Everything in lib/ is something the program loads: nothing stale.
  for (const auto& entry : fs::directory_iterator(bundle_ / "lib")) {
    EXPECT_TRUE(bundled.contains(entry.path().filename().string())) << entry.path() << " is never loaded";
  }
}

TEST_F(BundleTest, UploadsWithAnEmptyEnvironment) {
  auto state = fendrel::azurite::read_state(FENDREL_AZURITE_STATE);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  Client client(state->https_endpoint, state->ca_file);
  const std::string container = "bundle-" + std::to_string(::getpid());
  auto created = client.create_container(container);
  ASSERT_TRUE(created.has_value()) << created.error().text();

  // Several blocks, so that the upload workers run too.
  std::string content(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  const fs::path file = dir_ / "report.bin";
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  // HTTPS through the bundled TLS libraries; the diagnostic log shows the
  // User-Agent that is sent.
  auto result = run_program({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=",
                             "SSL_CERT_FILE=" + state->ca_file, "FENDRELUPLOAD_LOG=all", exe_, "--url",
                             client.container_url(container), file.string()},
                            {.env = {}, .timeout = std::chrono::seconds(50), .cwd = dir_.string()});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::smatch m;
  const std::regex success(R"re(Upload complete; tell support the following upload identifier: "([a-z2-7]{10})"\n$)re");
  ASSERT_TRUE(std::regex_search(result.err, m, success)) << result.err;
  EXPECT_NE(result.err.find("User-Agent: fendrelupload-blob/v" FENDREL_PROJECT_VERSION " ("), std::string::npos)
      << "the product token does not carry the project version " FENDREL_PROJECT_VERSION;

  auto stored = client.get_blob(container, m[1].str() + "/report.bin");
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_TRUE(*stored == content) << "the blob differs from the file";
}

}  // namespace
