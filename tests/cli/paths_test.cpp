// Turning the file argument into an absolute path.
#include "cli/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "temp_dir.h"

namespace fendrel {
namespace {

// Tests the steps that turn a file argument into an absolute path, from plain text handling up to
// real directories. The path cleaning cases are pure string comparisons, and the expansion cases
// run against an Environment whose hooks answer from the case itself, so neither touches the disk.
// The working directory tests differ: they create real directories and move the whole process into
// one, so the fixture has to move it back afterwards.
struct CleanCase {
  std::string path;
  std::string clean;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

// The paths need not exist. For "a/../../b" the first ".." cancels "a" and the second has nothing
// left to cancel, so it stays and gives "../b". Under a root it is dropped instead: "/../x"
// becomes "/x". Names such as "..." and "..b" are ordinary components.
TEST_P(CleanPathTest, Lexical) { EXPECT_EQ(clean_path(GetParam().path), GetParam().clean); }

INSTANTIATE_TEST_SUITE_P(Cases, CleanPathTest,
                         ::testing::Values(CleanCase{"/home/user/a/../b.txt", "/home/user/b.txt"},
                                           CleanCase{"/srv//in/./a.txt", "/srv/in/a.txt"},
                                           CleanCase{"/srv/in/", "/srv/in"}, CleanCase{"/a/b/../../..", "/"},
                                           CleanCase{"/../x", "/x"}, CleanCase{"//", "/"}, CleanCase{"/", "/"},
                                           CleanCase{"", "."}, CleanCase{".", "."}, CleanCase{"./", "."},
                                           CleanCase{"a/..", "."}, CleanCase{"../../a", "../../a"},
                                           CleanCase{"a/../../b", "../b"}, CleanCase{"a/./b/", "a/b"},
                                           CleanCase{"...", "..."}, CleanCase{"/a/..b/c", "/a/..b/c"}));

struct ExpandCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only characters valid in an identifier.
  std::string name;
  std::string path;
  // Without a value, the matching hook returns an error instead of a directory; passwd_home works
  // the same way.
  std::optional<std::string> working_directory;
  std::optional<std::string> passwd_home;
  std::map<std::string, std::string> variables;
  std::string expanded;
};

class ExpandPathTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandPathTest, Expands) {
  const ExpandCase& c = GetParam();
  Environment env;
  // A variable that is set but empty comes back as an empty string, not as nullopt, which lets the
  // cases tell an empty HOME or USER from a missing one.
  env.variable = [&c](const std::string& name) -> std::optional<std::string> {
    auto it = c.variables.find(name);
    if (it == c.variables.end()) return std::nullopt;
    return it->second;
  };
  // An unknown directory is the hook's failure.
  auto known = [](const std::optional<std::string>& dir) -> Expected<std::string> {
    if (!dir) return fail(Error::message("unknown"));
    return *dir;
  };
  env.working_directory = [&c, known] { return known(c.working_directory); };
  env.passwd_home = [&c, known] { return known(c.passwd_home); };
  env.terminal_width = [] { return std::int64_t{0}; };
  EXPECT_EQ(expand_path(c.path, env), c.expanded);
}

const std::map<std::string, std::string> kHomeAndUser = {{"HOME", "/env/home"}, {"USER", "u"}};

// Absolute paths come back byte for byte, while relative ones are joined to the working directory
// and cleaned. For "~/" the passwd home wins over HOME, and HOME counts only if USER is non-empty
// too. When no directory can be had, the path is returned as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandPathTest,
    ::testing::Values(
        ExpandCase{"AbsoluteUntouched", "/srv//in/./a.txt", "/w", "/h", {}, "/srv//in/./a.txt"},
        ExpandCase{"AbsoluteTrailingSlashKept", "/srv/a.txt/", "/w", "/h", {}, "/srv/a.txt/"},
        ExpandCase{"RelativeJoined", "a/../b.txt", "/home/user", "/h", {}, "/home/user/b.txt"},
        ExpandCase{"RelativeTrailingSlashDropped", "a.txt/", "/w", "/h", {}, "/w/a.txt"},
        ExpandCase{"RelativeAboveRoot", "../../../x", "/w", "/h", {}, "/x"},
        ExpandCase{"EmptyIsWorkingDirectory", "", "/w/", "/h", {}, "/w"},
        ExpandCase{"NoWorkingDirectory", "a/../b", std::nullopt, "/h", {}, "a/../b"},
        ExpandCase{"HomeFromPasswd", "~/docs//x.pdf", "/w", "/home/pw", kHomeAndUser, "/home/pw/docs/x.pdf"},
        ExpandCase{"HomeAlone", "~/", "/w", "/home/pw/", {}, "/home/pw"},
        ExpandCase{"HomeFromVariables", "~/x", "/w", std::nullopt, kHomeAndUser, "/env/home/x"},
        ExpandCase{"HomeNeedsUser", "~/x", "/w", std::nullopt, {{"HOME", "/env/home"}}, "~/x"},
        ExpandCase{"HomeNeedsNonEmptyUser", "~/x", "/w", std::nullopt, {{"HOME", "/env/home"}, {"USER", ""}}, "~/x"},
        ExpandCase{"HomeNeedsNonEmptyHome", "~/x", "/w", std::nullopt, {{"HOME", ""}, {"USER", "u"}}, "~/x"},
        ExpandCase{"LoneTildeRelative", "~", "/w", "/h", {}, "/w/~"},
        ExpandCase{"TildeUserRelative", "~root/x", "/w", "/h", {}, "/w/~root/x"}),
    [](const auto& param_info) { return param_info.param.name; });

// The working directory: PWD is trusted only when it is absolute and names
// the directory the process is really in.
class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_ = buf;
    dir_.directory("real");
    dir_.directory("other");
    dir_.symlink("real", "alias");
    ASSERT_EQ(::chdir(dir_.at("real").c_str()), 0);
    char real[4096];
    // Asked again after the chdir, so that real_ holds the system's own spelling even if the
    // temporary directory's path runs through a symbolic link.
    ASSERT_NE(::getcwd(real, sizeof real), nullptr);
    real_ = real;
  }
  // The working directory belongs to the whole process, so later tests would otherwise start
  // inside this fixture's directory.
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }

  test::TempDir dir_;
  std::string saved_;
  std::string real_;
};

TEST_F(WorkingDirectoryTest, ChoosesPwdOnlyWhenItIsTheSameDirectory) {
  struct Case {
    std::optional<std::string> pwd;
    std::string expected;  // "" for the operating system's answer
  };
  // An accepted PWD keeps its spelling, symbolic link and trailing slash included. "other" exists
  // but is a different directory, "gone" is never created, and the bare "alias" is relative.
  const Case cases[] = {
      {dir_.at("alias"), dir_.at("alias")},
      {dir_.at("alias") + "/", dir_.at("alias") + "/"},
      {dir_.at("other"), ""},
      {dir_.at("gone"), ""},
      {"alias", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pwd.value_or("(unset)"));
    const Expected<std::string> resolved = resolve_working_directory(c.pwd);
    // A rejected or unset PWD is not an error: each case must still yield a directory.
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved, c.expected.empty() ? real_ : c.expected);
  }
}

}  // namespace
}  // namespace fendrel
