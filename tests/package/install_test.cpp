// Installation and the packages: `cmake --install` of this build tree and its
// package-deb and package-rpm targets, checked for what lands where, the
// packages' metadata, lintian's verdict on the .deb, an install of the .rpm
// into an empty root, and that the packaged program runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::test::ProgramResult;
using fendrel::test::run_program;

constexpr std::string_view kVersion = FENDREL_PROJECT_VERSION;
constexpr std::string_view kPackageVersion = FENDREL_PROJECT_VERSION "-" FENDREL_PACKAGE_RELEASE;
const fs::path kBinaryDir = FENDREL_BINARY_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The content of a file compressed as Debian and RPM systems expect: gzip,
// with no file name or time stamp in its header (reproducible).
::testing::AssertionResult read_gzip(const fs::path& path, std::string& content) {
  const std::string bytes = read_text(path);
  if (bytes.size() < 10 || bytes.compare(0, 3, "\x1f\x8b\x08") != 0) {
    return ::testing::AssertionFailure() << path << " is not gzip-compressed";
  }
  if (bytes[3] != 0 || bytes.compare(4, 4, std::string(4, '\0')) != 0) {
    return ::testing::AssertionFailure() << path << " has a file name or time stamp in its gzip header";
  }
  auto gunzip = run_program({"/bin/gzip", "-dc", path.string()});
  if (gunzip.exit_status != 0) return ::testing::AssertionFailure() << path << ": " << gunzip.err;
  content = gunzip.out;
  return ::testing::AssertionSuccess();
}

// The manual page as the build fills it in, with markup groff accepts.
void expect_manual_page(const fs::path& gz) {
  std::string text;
  ASSERT_TRUE(read_gzip(gz, text));
  EXPECT_TRUE(
      contains(text, std::string(".TH FENDRELUPLOAD 1 \"\" \"fendrelupload ") + FENDREL_PROJECT_VERSION + "\""));
  EXPECT_TRUE(contains(text, std::string("fendrelupload-blob/v") + FENDREL_PROJECT_VERSION));
  EXPECT_FALSE(contains(text, "@")) << "a placeholder was left unfilled";
  auto render = run_program({"/bin/sh", "-c", "gzip -dc \"$0\" | groff -man -ww -z", gz.string()});
  EXPECT_EQ(render.exit_status, 0);
  EXPECT_EQ(render.err, "") << "the manual page's markup draws warnings";
}

void expect_runs_help(const fs::path& executable) {
  auto help = run_program({executable.string(), "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: fendrelupload <file>\n")) << help.out;
}

// Runs a package target of this build tree; it builds the executable if need be.
ProgramResult build_target(const std::string& target) {
  return run_program({FENDREL_CMAKE_COMMAND, "--build", kBinaryDir.string(), "--target", target},
                     {.env = {}, .timeout = std::chrono::seconds(240), .cwd = {}});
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

TEST_F(InstallTest, InstallsTheProgramAndItsCompressedManualPage) {
  const fs::path prefix = dir_ / "prefix";
  auto install = run_program({FENDREL_CMAKE_COMMAND, "--install", kBinaryDir.string(), "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;

  expect_runs_help(prefix / "bin" / "fendrelupload");
  expect_manual_page(prefix / "share" / "man" / "man1" / "fendrelupload.1.gz");
  // The Debian documents belong to the .deb only.
  EXPECT_FALSE(fs::exists(prefix / "share" / "doc"));
  EXPECT_FALSE(fs::exists(prefix / "share" / "lintian"));
}

// The package targets must not wait for the test suite: their inputs are the
// program's sources and libraries only.
TEST_F(InstallTest, PackageTargetsBuildOnlyTheProgram) {
  if (std::string_view(FENDREL_CMAKE_GENERATOR) != "Ninja") GTEST_SKIP() << "reads Ninja's build graph";
  for (const char* target : {"package-deb", "package-rpm"}) {
    auto inputs = run_program({FENDREL_MAKE_PROGRAM, "-C", kBinaryDir.string(), "-t", "inputs", target});
    ASSERT_EQ(inputs.exit_status, 0) << inputs.err;
    EXPECT_TRUE(contains(inputs.out, FENDREL_SOURCE_DIR "/src/main.cpp\n")) << target << ":\n" << inputs.out;
    EXPECT_FALSE(contains(inputs.out, FENDREL_SOURCE_DIR "/tests/")) << target << ":\n" << inputs.out;
  }
}

TEST_F(InstallTest, DebianPackagePassesLintian) {
  auto built = build_target("package-deb");
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  const fs::path deb = kBinaryDir / ("fendrelupload_" + std::string(kPackageVersion) + "_amd64.deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << built.out;

  auto fields = run_program({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version", "Section", "Priority",
                             "Maintainer", "Homepage", "Depends", "Description"});
  ASSERT_EQ(fields.exit_status, 0) << fields.err;
  for (const std::string& field : {
           std::string("Package: fendrelupload\n"),
           "Version: " + std::string(kPackageVersion) + "\n",
           std::string("Section: utils\n"),
           std::string("Priority: optional\n"),
           std::string("Maintainer: " FENDREL_PACKAGE_MAINTAINER "\n"),
           std::string("Homepage: " FENDREL_PACKAGE_HOMEPAGE "\n"),
           // A synopsis, then an extended description of more than one paragraph.
           std::string("Description: upload one file to support and get an upload identifier\n"
                       " fendrelupload uploads one file"),
           std::string("\n .\n"),
       }) {
    EXPECT_TRUE(contains(fields.out, field)) << "no " << field << " in:\n" << fields.out;
  }
  // Worked out from what the executable links, not written by hand.
  for (const char* dependency : {"libc6 ", "libcurl4 ", "libssl3 "}) {
    EXPECT_EQ(contains(fields.out, dependency), !FENDREL_STATIC) << dependency << "in " << fields.out;
  }

  const fs::path root = dir_ / "root";
  auto unpack = run_program({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
  expect_runs_help(root / "usr" / "bin" / "fendrelupload");
  expect_manual_page(root / "usr" / "share" / "man" / "man1" / "fendrelupload.1.gz");
  const fs::path doc = root / "usr" / "share" / "doc" / "fendrelupload";
  EXPECT_TRUE(read_text(doc / "copyright")
                  .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  std::string changelog;
  ASSERT_TRUE(read_gzip(doc / "changelog.Debian.gz", changelog));
  EXPECT_TRUE(changelog.starts_with("fendrelupload (" + std::string(kPackageVersion) + ") ")) << changelog;

  // Errors and warnings fail; informational tags (hardening flags of a
  // developer's build) do not.
  auto lintian = run_program({"/usr/bin/lintian", "--fail-on", "error,warning", deb.string()},
                             {.env = {}, .timeout = std::chrono::seconds(240), .cwd = dir_.string()});
  EXPECT_EQ(lintian.exit_status, 0) << lintian.out << lintian.err;
  EXPECT_FALSE(contains(lintian.out, "E: ")) << lintian.out;
  EXPECT_FALSE(contains(lintian.out, "W: ")) << lintian.out;
}

TEST_F(InstallTest, RpmPackageInstallsIntoAnEmptyRoot) {
  auto built = build_target("package-rpm");
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  const fs::path rpm = kBinaryDir / ("fendrelupload-" + std::string(kPackageVersion) + ".x86_64.rpm");
  ASSERT_TRUE(fs::is_regular_file(rpm)) << built.out;

  auto info = run_program({"/usr/bin/rpm", "-qip", rpm.string()});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  const std::string expected_info[] = {
      "Name        : fendrelupload\n",
      "Version     : " + std::string(kVersion) + "\n",
      "Release     : " FENDREL_PACKAGE_RELEASE "\n",
      "Architecture: x86_64\n",
      "License     : Proprietary\n",
      "Packager    : " FENDREL_PACKAGE_MAINTAINER "\n",
      "URL         : " FENDREL_PACKAGE_HOMEPAGE "\n",
      "Summary     : upload one file to support and get an upload identifier\n",
      "Description :\nfendrelupload uploads one file",
  };
  for (const std::string& line : expected_info) {
    EXPECT_TRUE(contains(info.out, line)) << "no " << line << " in:\n" << info.out;
  }

  auto requires_ = run_program({"/usr/bin/rpm", "-qp", "--requires", rpm.string()});
  ASSERT_EQ(requires_.exit_status, 0) << requires_.err;
  if (FENDREL_STATIC) {
    // The static executable needs nothing from the host's libraries.
    EXPECT_FALSE(contains(requires_.out, ".so")) << requires_.out;
  } else {
    // A dynamic build's requirements are found by rpmbuild, as for any RPM.
    EXPECT_TRUE(contains(requires_.out, "libcurl.so.4")) << requires_.out;
  }

  const fs::path root = dir_ / "root";
  auto install = run_program(
      {"/usr/bin/rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-i", "--nodeps", rpm.string()});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
  auto query =
      run_program({"/usr/bin/rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-ql", "fendrelupload"});
  EXPECT_EQ(query.out, "/usr/bin/fendrelupload\n/usr/share/man/man1/fendrelupload.1.gz\n") << query.err;
  expect_runs_help(root / "usr" / "bin" / "fendrelupload");
  expect_manual_page(root / "usr" / "share" / "man" / "man1" / "fendrelupload.1.gz");
}

}  // namespace
