// Installation and the Debian package: `cmake --install` of this build tree
// and `cpack` on it, checked for what lands where and for the version.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::test::run_program;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fendrel-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(InstallTest, InstallsTheProgramAndItsManualPage) {
  const fs::path prefix = dir_ / "prefix";
  auto install = run_program({FENDREL_CMAKE_COMMAND, "--install", FENDREL_BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;

  auto help = run_program({(prefix / "bin" / "fendrelupload").string(), "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: fendrelupload <file>\n")) << help.out;

  const fs::path page = prefix / "share" / "man" / "man1" / "fendrelupload.1";
  ASSERT_TRUE(fs::is_regular_file(page));
  const std::string text = read_text(page);
  EXPECT_NE(text.find(".TH FENDRELUPLOAD 1 \"\" \"fendrelupload " FENDREL_PROJECT_VERSION "\""), std::string::npos);
  EXPECT_NE(text.find("fendrelupload-blob/v" FENDREL_PROJECT_VERSION), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left unfilled";

  if (!fs::exists("/usr/bin/groff")) GTEST_SKIP() << "no groff to check the page's markup";
  auto render = run_program({"/usr/bin/groff", "-man", "-ww", "-z", page.string()});
  EXPECT_EQ(render.exit_status, 0);
  EXPECT_EQ(render.err, "") << "the manual page's markup draws warnings";
}

TEST_F(InstallTest, BuildsADebianPackageWithItsLibraryDependencies) {
  auto cpack = run_program({FENDREL_CPACK_COMMAND, "--config", FENDREL_BINARY_DIR "/CPackConfig.cmake", "-B",
                            dir_.string()},
                           {.env = {}, .timeout = std::chrono::seconds(50), .cwd = dir_.string()});
  ASSERT_EQ(cpack.exit_status, 0) << cpack.out << cpack.err;
  const fs::path deb = dir_ / ("fendrelupload_" FENDREL_PROJECT_VERSION "_amd64.deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << cpack.out;

  auto fields = run_program({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version", "Depends"});
  ASSERT_EQ(fields.exit_status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: fendrelupload\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " FENDREL_PROJECT_VERSION "\n"), std::string::npos) << fields.out;
  // Worked out from what the executable links, not written by hand.
  for (const char* dependency : {"libc6 ", "libcurl4 ", "libssl3 "}) {
    EXPECT_NE(fields.out.find(dependency), std::string::npos) << dependency << "missing: " << fields.out;
  }

  auto contents = run_program({"/usr/bin/dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(contents.exit_status, 0) << contents.err;
  EXPECT_NE(contents.out.find(" ./usr/bin/fendrelupload\n"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find(" ./usr/share/man/man1/fendrelupload.1"), std::string::npos) << contents.out;
}

}  // namespace
