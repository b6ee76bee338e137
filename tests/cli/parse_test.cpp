// The parser as a function: arguments in, model / help / message out. The
// file check runs against a temporary directory that stands in for the
// working directory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "temp_dir.h"

namespace fendrel {
namespace {

using test::substitute;
using test::TempDir;

// A directory holding a.txt, b.txt, -x, docs/, link -> a.txt, a self-loop,
// a file whose name is not valid UTF-8 and one named with U+FFFD.
class Workspace {
 public:
  Workspace() {
    dir_.file("a.txt");
    dir_.file("b.txt");
    dir_.file("-x");
    dir_.directory("docs");
    dir_.directory("sub");
    dir_.symlink("a.txt", "link");
    dir_.symlink("loop", "loop");
    dir_.file("\xff.txt");
    dir_.file("\xEF\xBF\xBD.dat");
  }

  const std::string& path() const { return dir_.path(); }

  Environment env() const {
    Environment env;
    env.variable = [this](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    env.working_directory = [this] { return std::optional<std::string>(dir_.path()); };
    env.passwd_home = [this] { return std::optional<std::string>(dir_.path() + "/sub/.."); };
    env.terminal_width = [] { return std::int64_t{0}; };
    return env;
  }

  ParseOutcome parse(std::vector<std::string> args) const {
    args.insert(args.begin(), "fendrelupload");
    return parse_arguments(args, env());
  }

  std::map<std::string, std::string> variables;

 private:
  TempDir dir_;
};

struct ModelCase {
  std::string name;
  std::vector<std::string> args;
  std::string file;  // "{wd}" stands for the working directory
  std::string url;
};

class ParseModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ParseModelTest, FillsModel) {
  Workspace ws;
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg, ws.path()));
  ParseOutcome outcome = ws.parse(args);
  const cli* model = std::get_if<cli>(&outcome);
  ASSERT_NE(model, nullptr) << (std::holds_alternative<ParseFailure>(outcome)
                                    ? std::get<ParseFailure>(outcome).message
                                    : "help requested");
  EXPECT_EQ(model->File, substitute(GetParam().file, ws.path()));
  EXPECT_EQ(model->URL, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseModelTest,
    ::testing::Values(
        ModelCase{"RelativeFile", {"a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"RelativeFileCleaned", {"sub/../a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"RelativeWithDotAndTrailingSlashes", {".//a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"AbsoluteKeptAsTyped", {"{wd}//sub/../a.txt"}, "{wd}//sub/../a.txt", ""},
        ModelCase{"HomeRelative", {"~/a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"SymlinkKeepsOwnPath", {"link"}, "{wd}/link", ""},
        ModelCase{"LoneDashNotChecked", {"-"}, "-", ""},
        ModelCase{"DashDashMakesFlagPositional", {"--", "-x"}, "{wd}/-x", ""},
        ModelCase{"InvalidUtf8NameReplaced", {"\xfe.dat"}, "{wd}/\xEF\xBF\xBD.dat", ""},
        ModelCase{"UrlSeparate", {"a.txt", "--url", "https://h/c?sig=s"}, "{wd}/a.txt", "https://h/c?sig=s"},
        ModelCase{"UrlBeforeFile", {"-u", "https://h/c", "a.txt"}, "{wd}/a.txt", "https://h/c"},
        ModelCase{"UrlAttachedWithEquals", {"--url=a=b", "a.txt"}, "{wd}/a.txt", "a=b"},
        ModelCase{"UrlAttachedEmpty", {"--url=", "a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"ShortRemainder", {"-uX", "a.txt"}, "{wd}/a.txt", "X"},
        ModelCase{"ShortRemainderWithEquals", {"-u=X", "a.txt"}, "{wd}/a.txt", "=X"},
        ModelCase{"ShortRemainderLooksLikeFlag", {"-u-h", "a.txt"}, "{wd}/a.txt", "-h"},
        ModelCase{"LongAttachedLooksLikeFlag", {"--url=--help", "a.txt"}, "{wd}/a.txt", "--help"},
        ModelCase{"UrlTakesLoneDash", {"-u", "-", "a.txt"}, "{wd}/a.txt", "-"},
        ModelCase{"UrlTakesEmptyArgument", {"-u", "", "a.txt"}, "{wd}/a.txt", ""},
        ModelCase{"UrlTakesNextEvenIfFileLike", {"-u", "a.txt", "b.txt"}, "{wd}/b.txt", "a.txt"},
        ModelCase{"LastUrlWins", {"--url", "a", "a.txt", "--url", "b"}, "{wd}/a.txt", "b"},
        ModelCase{"LaterEmptyUrlWins", {"--url", "a", "a.txt", "-u", ""}, "{wd}/a.txt", ""},
        ModelCase{"UrlInvalidUtf8Replaced", {"a.txt", "-u", "h\xff"}, "{wd}/a.txt", "h\xEF\xBF\xBD"}),
    [](const auto& param_info) { return param_info.param.name; });

struct HelpCase {
  std::string name;
  std::vector<std::string> args;
};

class ParseHelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ParseHelpTest, ShowsHelp) {
  Workspace ws;
  ParseOutcome outcome = ws.parse(GetParam().args);
  const auto* help = std::get_if<HelpRequested>(&outcome);
  ASSERT_NE(help, nullptr) << (std::holds_alternative<ParseFailure>(outcome)
                                   ? std::get<ParseFailure>(outcome).message
                                   : "model filled");
  EXPECT_TRUE(help->text.starts_with("Usage: fendrelupload <file>\n")) << help->text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHelpTest,
                         ::testing::Values(HelpCase{"Short", {"-h"}},
                                           HelpCase{"Long", {"--help"}},
                                           HelpCase{"AfterFileAndUrl", {"a.txt", "-u", "x", "-h"}},
                                           HelpCase{"AttachedFalse", {"--help=false"}},
                                           HelpCase{"AttachedZero", {"--help=0"}},
                                           HelpCase{"AttachedUpperCaseYes", {"--help=YES"}},
                                           HelpCase{"ClusterWithUrl", {"-hu", "x"}},
                                           HelpCase{"ClusterWithUrlRemainder", {"-huX"}},
                                           HelpCase{"Repeated", {"-hh", "--help"}},
                                           HelpCase{"WithLoneDashFile", {"-", "-h"}}),
                         [](const auto& param_info) { return param_info.param.name; });

struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // "{wd}" stands for the working directory
};

class ParseFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParseFailureTest, Message) {
  Workspace ws;
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg, ws.path()));
  ParseOutcome outcome = ws.parse(args);
  const auto* failure = std::get_if<ParseFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, substitute(GetParam().message, ws.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailureTest,
    ::testing::Values(
        FailureCase{"NoArguments", {}, R"(expected "<file>")"},
        FailureCase{"OnlyUrl", {"-u", "https://h/c"}, R"(expected "<file>")"},
        FailureCase{"Missing", {"missing.pdf"}, "<file>: stat {wd}/missing.pdf: no such file or directory"},
        FailureCase{"MissingCleaned", {"sub/./../missing.pdf"},
                    "<file>: stat {wd}/missing.pdf: no such file or directory"},
        FailureCase{"Directory", {"docs"}, R"(<file>: "{wd}/docs" exists but is a directory)"},
        FailureCase{"EmptyArgumentIsWorkingDirectory", {""}, R"(<file>: "{wd}" exists but is a directory)"},
        FailureCase{"HomeItself", {"~/"}, R"(<file>: "{wd}" exists but is a directory)"},
        FailureCase{"LoneTildeIsRelative", {"~"}, "<file>: stat {wd}/~: no such file or directory"},
        FailureCase{"TildeNameIsRelative", {"~root/x"}, "<file>: stat {wd}/~root/x: no such file or directory"},
        FailureCase{"AbsoluteTrailingSlashOnFile", {"{wd}/a.txt/"}, "<file>: stat {wd}/a.txt/: not a directory"},
        FailureCase{"SymlinkLoop", {"loop"}, "<file>: stat {wd}/loop: too many levels of symbolic links"},
        FailureCase{"NameTooLong", {std::string(300, 'n')},
                    "<file>: stat {wd}/" + std::string(300, 'n') + ": file name too long"},
        // The raw name exists, but the replaced one is looked for.
        FailureCase{"InvalidUtf8LooksForReplacedName", {"\xff.txt"},
                    "<file>: stat {wd}/\xEF\xBF\xBD.txt: no such file or directory"},
        FailureCase{"NewlineInName", {"x\ny"}, "<file>: stat {wd}/x\ny: no such file or directory"},
        FailureCase{"SecondPositional", {"a.txt", "b.txt"}, "unexpected argument b.txt"},
        FailureCase{"SecondPositionalAsWritten", {"a.txt", "./sub/../b.txt"}, "unexpected argument ./sub/../b.txt"},
        FailureCase{"SecondPositionalAfterDashDash", {"a.txt", "--", "b.txt"}, "unexpected argument b.txt"},
        FailureCase{"SecondPositionalMissing", {"a.txt", "missing"}, "unexpected argument missing"},
        FailureCase{"SecondPositionalEmpty", {"a.txt", ""}, "unexpected argument "},
        FailureCase{"SecondPositionalDash", {"-", "-"}, "unexpected argument -"},
        FailureCase{"SecondPositionalRawBytes", {"a.txt", "\xff"}, "unexpected argument \xff"},
        FailureCase{"UnknownShortV", {"-v"}, R"(unknown flag -v, did you mean one of "-h", "-u"?)"},
        FailureCase{"UnknownShortX", {"-x"}, R"(unknown flag -x, did you mean one of "-h", "-u"?)"},
        FailureCase{"UnknownShortUpperH", {"-H"}, R"(unknown flag -H, did you mean one of "-h", "-u"?)"},
        FailureCase{"UnknownShortDigit", {"-1"}, R"(unknown flag -1, did you mean one of "-h", "-u"?)"},
        FailureCase{"UnknownShortAfterHelp", {"-hx"}, R"(unknown flag -x, did you mean one of "-h", "-u"?)"},
        FailureCase{"UnknownShortEquals", {"-h=true"}, R"(unknown flag -=, did you mean one of "-h", "-u"?)"},
        FailureCase{"LongPrefixUr", {"--ur"}, R"(unknown flag --ur, did you mean one of "--url", "-u"?)"},
        FailureCase{"LongPrefixHe", {"--he"}, R"(unknown flag --he, did you mean one of "--help", "-h"?)"},
        FailureCase{"LongHalp", {"--halp"}, R"(unknown flag --halp, did you mean "--help"?)"},
        FailureCase{"LongUri", {"--uri"}, R"(unknown flag --uri, did you mean "--url"?)"},
        FailureCase{"LongUri2WithValue", {"--uri=x"}, R"(unknown flag --uri, did you mean "--url"?)"},
        FailureCase{"LongUpperCase", {"--URL"}, "unknown flag --URL"},
        FailureCase{"LongUpperCaseValueDropped", {"--URL=https://h/c?sig=s"}, "unknown flag --URL"},
        FailureCase{"LongVersion", {"--version"}, "unknown flag --version"},
        FailureCase{"LongNegated", {"--no-help"}, "unknown flag --no-help"},
        FailureCase{"LongEmptyName", {"--=x"}, R"(unknown flag --, did you mean one of "--help", "-h", "--url", "-u"?)"},
        // The distance counts characters, not bytes: the three-byte euro
        // sign is one edit away from "e".
        FailureCase{"LongNonAscii", {"--h\xE2\x82\xAClp"}, "unknown flag --h\xE2\x82\xAClp, did you mean \"--help\"?"},
        FailureCase{"UrlAtEnd", {"--url"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"ShortUrlAtEndAfterFile", {"a.txt", "-u"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"ClusterUrlAtEnd", {"-hu"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"UrlThenLongFlag", {"-u", "--help"},
                    R"(--url: expected string value but got "--help" (long flag); perhaps try --url="--help"?)"},
        FailureCase{"UrlThenShortFlag", {"-u", "-x"},
                    R"(--url: expected string value but got "-x" (short flag); perhaps try --url="-x"?)"},
        FailureCase{"UrlThenDashDash", {"--url", "--", "a.txt"},
                    R"(--url: expected string value but got "--" (long flag); perhaps try --url="--"?)"},
        FailureCase{"UrlThenFlagWithQuotes", {"--url", "-a\"b"},
                    R"(--url: expected string value but got "-a\"b" (short flag); perhaps try --url="-a\"b"?)"},
        FailureCase{"HelpWordMaybe", {"--help=maybe"},
                    R"(--help: bool value must be true, 1, yes, false, 0 or no but got "maybe")"},
        FailureCase{"HelpWordLowerCased", {"--help=Maybe"},
                    R"(--help: bool value must be true, 1, yes, false, 0 or no but got "maybe")"},
        FailureCase{"HelpWordEmpty", {"--help="}, R"(--help: bool value must be true, 1, yes, false, 0 or no but got "")"},
        FailureCase{"HelpWordNonAsciiLowerCased", {"--help=\xC3\x89"},
                    "--help: bool value must be true, 1, yes, false, 0 or no but got \"\xC3\xA9\""},
        FailureCase{"HelpWordInvalidUtf8", {"--help=\xff"},
                    "--help: bool value must be true, 1, yes, false, 0 or no but got \"\xEF\xBF\xBD\""},
        // The file check runs at once, before the help flag is honoured and
        // before later arguments are looked at.
        FailureCase{"HelpThenMissingFile", {"-h", "missing"}, "<file>: stat {wd}/missing: no such file or directory"},
        FailureCase{"MissingFileThenUnknownFlag", {"missing", "--bogus"},
                    "<file>: stat {wd}/missing: no such file or directory"},
        FailureCase{"UnknownFlagThenMissingFile", {"--bogus", "missing"}, "unknown flag --bogus"},
        FailureCase{"HelpThenSecondPositional", {"-h", "a.txt", "b.txt"}, "unexpected argument b.txt"}),
    [](const auto& param_info) { return param_info.param.name; });

// Where the URL flag's values lie in the vector, for blanking them there:
// each is the rest of its argument from the offset on.
TEST(ParseUrlValuesTest, LocatesEveryValueInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::vector<ArgumentTail> values;
  };
  const Case cases[] = {
      {{"a.txt"}, {}},
      {{"--url=https://h/c?sig=s", "a.txt"}, {{1, 6}}},
      {{"a.txt", "--url", "https://h/c?sig=s"}, {{3, 0}}},
      {{"-u", "https://h/c?sig=s", "a.txt"}, {{2, 0}}},
      {{"-uhttps://h/c?sig=s", "a.txt"}, {{1, 2}}},
      {{"-hu", "x", "a.txt"}, {{2, 0}}},
      {{"-huhttps://h", "a.txt"}, {{1, 3}}},
      {{"--url=", "a.txt"}, {{1, 6}}},
      {{"--url", "first", "a.txt", "-u=second"}, {{2, 0}, {4, 2}}},
  };
  Workspace ws;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"fendrelupload"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<ArgumentTail> values;
    parse_arguments(argv, ws.env(), &values);
    EXPECT_EQ(values, c.values) << testing::PrintToString(c.args);
  }
}

TEST(ParseHomeTest, ExpandsFromHomeVariableWithoutPasswdEntry) {
  Workspace ws;
  Environment env = ws.env();
  env.passwd_home = [] { return std::optional<std::string>(); };
  ws.variables = {{"HOME", ws.path() + "/"}, {"USER", "someone"}};
  std::vector<std::string> args = {"fendrelupload", "~/a.txt"};
  ParseOutcome outcome = parse_arguments(args, env);
  ASSERT_TRUE(std::holds_alternative<cli>(outcome));
  EXPECT_EQ(std::get<cli>(outcome).File, ws.path() + "/a.txt");
}

TEST(ParseEmptyVectorTest, BehavesAsNoArguments) {
  Workspace ws;
  ParseOutcome outcome = parse_arguments({}, ws.env());
  ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome));
  EXPECT_EQ(std::get<ParseFailure>(outcome).message, R"(expected "<file>")");
}

TEST(ParseHelpWidthTest, UsesColumnsThenTerminal) {
  Workspace ws;
  const std::string two_lines = "  -h, --help    Show context-sensitive\n                help.\n";
  Environment env = ws.env();
  env.terminal_width = [] { return std::int64_t{40}; };
  std::vector<std::string> args = {"fendrelupload", "-h"};

  ParseOutcome from_terminal = parse_arguments(args, env);
  EXPECT_TRUE(std::get<HelpRequested>(from_terminal).text.ends_with(two_lines));

  ws.variables["COLUMNS"] = "abc";
  ParseOutcome bad_columns = parse_arguments(args, env);
  EXPECT_TRUE(std::get<HelpRequested>(bad_columns).text.ends_with(two_lines));

  ws.variables["COLUMNS"] = "100";
  ParseOutcome from_columns = parse_arguments(args, env);
  EXPECT_TRUE(std::get<HelpRequested>(from_columns).text.ends_with("  -h, --help    Show context-sensitive help.\n"));
}

struct ProgramNameCase {
  std::string name;
  std::vector<std::string> argv;
  std::string program;
};

class ProgramNameTest : public ::testing::TestWithParam<ProgramNameCase> {};

TEST_P(ProgramNameTest, LastElement) { EXPECT_EQ(program_name(GetParam().argv), GetParam().program); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramNameTest,
    ::testing::Values(ProgramNameCase{"Plain", {"fendrelupload", "x"}, "fendrelupload"},
                      ProgramNameCase{"RelativePath", {"./bin/fendrelupload"}, "fendrelupload"},
                      ProgramNameCase{"AbsolutePath", {"/usr/local/bin/up"}, "up"},
                      ProgramNameCase{"TrailingSlashes", {"a/b//"}, "b"},
                      ProgramNameCase{"Empty", {""}, "."},
                      ProgramNameCase{"RootOnly", {"/"}, "/"},
                      ProgramNameCase{"SlashesOnly", {"///"}, "/"},
                      ProgramNameCase{"NoArgumentVector", {}, "fendrelupload"}),
    [](const auto& param_info) { return param_info.param.name; });

struct ErrorLineCase {
  std::string name;
  std::string program;
  std::string message;
  std::string line;
};

class ErrorLineTest : public ::testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLineTest, Layout) { EXPECT_EQ(error_line(GetParam().program, GetParam().message), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLineTest,
    ::testing::Values(
        ErrorLineCase{"OneLine", "fendrelupload", "unknown flag --x", "fendrelupload: error: unknown flag --x\n"},
        ErrorLineCase{"ContinuationIndented", "fendrelupload", "stat /w/x\ny: no such file or directory",
                      "fendrelupload: error: stat /w/x\n" + std::string(22, ' ') + "y: no such file or directory\n"},
        ErrorLineCase{"IndentFollowsProgramName", "up", "a\nb\nc", "up: error: a\n           b\n           c\n"},
        ErrorLineCase{"TrailingNewline", "up", "unexpected argument x\n",
                      "up: error: unexpected argument x\n           \n"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel
