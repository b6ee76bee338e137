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
// a file whose name is not valid UTF-8, one named with U+FFFD and the
// directory https:/dir/c?sig=SECRETSIG.
class Workspace {
 public:
  // The tables below depend on these names, so a new entry can turn an expected "no such file"
  // into a success. Parent directories are made before their children.
  Workspace() {
    dir_.file("a.txt");
    dir_.file("b.txt");
    dir_.file("-x");
    dir_.directory("docs");
    dir_.directory("sub");
    // The target comes first and the link's name second. The parser must report the link's own
    // path, not the path of a.txt.
    dir_.symlink("a.txt", "link");
    // A link to itself, which makes stat fail with "too many levels of symbolic links".
    dir_.symlink("loop", "loop");
    // Must not gain a twin named with U+FFFD: the parser looks for the replaced name, and a
    // failure case expects that one to be missing.
    dir_.file("\xff.txt");
    // The name that "\xfe.dat" turns into once its invalid byte is replaced, so that argument
    // finds a file.
    dir_.file("\xEF\xBF\xBD.dat");
    dir_.directory("https:");
    dir_.directory("https:/dir");
    dir_.directory("https:/dir/c?sig=SECRETSIG");
  }

  const std::string& path() const { return dir_.path(); }

  // The callbacks for variables, working directory and home hold a pointer to this object, so the
  // Workspace must outlive the Environment. In return, a change to the variables after this call
  // is seen by an Environment made before it, which the tests for HOME and COLUMNS use.
  Environment env() const {
    Environment env;
    // Uses find, not operator[], so that asking for an unset name yields nullopt and does not add
    // an empty entry to the map.
    env.variable = [this](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    env.working_directory = [this] { return Expected<std::string>(dir_.path()); };
    // The detour through sub/.. leads back to the working directory. "~/a.txt" is expected as
    // "{wd}/a.txt", so the parser has to clean the path after joining the home directory to it.
    env.passwd_home = [this] { return Expected<std::string>(dir_.path() + "/sub/.."); };
    // Zero means no known width; with COLUMNS unset the help text is then laid out for 80 columns.
    env.terminal_width = [] { return std::int64_t{0}; };
    return env;
  }

  // Puts the program name in front, since the parser takes a full argument vector; the tables list
  // just what the user types after it. The vector is taken by value, so the caller's copy stays as
  // it was.
  ParseOutcome parse(std::vector<std::string> args) const {
    args.insert(args.begin(), "fendrelupload");
    return parse_arguments(args, env());
  }

  // Empty at first, so the tests do not depend on the variables of the process that runs them.
  // Public so that a test can set entries between two parses.
  std::map<std::string, std::string> variables;

 private:
  TempDir dir_;
};

// One successful command line and the model it must fill.
struct ModelCase {
  // Becomes part of the test's name, so it must be unique within the table and made of letters and
  // digits.
  std::string name;
  std::vector<std::string> args;
  std::string file;  // "{wd}" stands for the working directory
  // Empty both when no URL flag is given and when the flag has an empty value; the model's URL
  // looks the same in both cases.
  std::string url;
};

// A relative file is joined to the working directory and cleaned, so "sub/../a.txt" becomes
// "{wd}/a.txt". An absolute one is kept as typed, with its double slashes and dots. A lone "-" is
// passed on without a file check, which is why it shows up without a directory in front. After
// "--" an argument such as "-x" is a file name, not a flag.
class ParseModelTest : public ::testing::TestWithParam<ModelCase> {};

// The temporary directory exists only once the test runs, long after the table is built, so "{wd}"
// is filled in here, in the arguments as well as in the expected file.
TEST_P(ParseModelTest, FillsModel) {
  Workspace ws;
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg, ws.path()));
  ParseOutcome outcome = ws.parse(args);
  // Stops the test here on failure, because the next line reads the value of the outcome. The
  // error text is fetched only when the check fails.
  ASSERT_TRUE(outcome) << outcome.error().text();
  // A successful outcome holds either the filled model or a help request; get_if gives null for
  // the latter.
  const cli* model = std::get_if<cli>(&*outcome);
  ASSERT_NE(model, nullptr) << "help requested";
  EXPECT_EQ(model->File, substitute(GetParam().file, ws.path()));
  EXPECT_EQ(model->URL, GetParam().url);
}

// The long form drops its equals sign, while the short form takes the rest of the argument as it
// is: "--url=a=b" gives "a=b", but "-u=X" gives "=X". An attached value may look like a flag, as
// in "-u-h". A separate value is the next argument even if it is "-", empty or the name of a file,
// so in "-u a.txt b.txt" the file is b.txt. When the flag is repeated the last value wins, also
// when it is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseModelTest,
    ::testing::Values(ModelCase{"RelativeFile", {"a.txt"}, "{wd}/a.txt", ""},
                      ModelCase{"RelativeFileCleaned", {"sub/../a.txt"}, "{wd}/a.txt", ""},
                      ModelCase{"RelativeWithDotAndTrailingSlashes", {".//a.txt"}, "{wd}/a.txt", ""},
                      ModelCase{"AbsoluteKeptAsTyped", {"{wd}//sub/../a.txt"}, "{wd}//sub/../a.txt", ""},
                      ModelCase{"HomeRelative", {"~/a.txt"}, "{wd}/a.txt", ""},
                      ModelCase{"SymlinkKeepsOwnPath", {"link"}, "{wd}/link", ""},
                      ModelCase{"LoneDashNotChecked", {"-"}, "-", ""},
                      ModelCase{"DashDashMakesFlagPositional", {"--", "-x"}, "{wd}/-x", ""},
                      ModelCase{"InvalidUtf8NameReplaced", {"\xfe.dat"}, "{wd}/\xEF\xBF\xBD.dat", ""},
                      ModelCase{
                          "UrlSeparate", {"a.txt", "--url", "https://h/c?sig=s"}, "{wd}/a.txt", "https://h/c?sig=s"},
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

// The arguments are used without substitution, so "{wd}" has no meaning in this table.
struct HelpCase {
  std::string name;
  std::vector<std::string> args;
};

class ParseHelpTest : public ::testing::TestWithParam<HelpCase> {};

// Checks just the start of the text; the layout by width has its own tests.
TEST_P(ParseHelpTest, ShowsHelp) {
  Workspace ws;
  ParseOutcome outcome = ws.parse(GetParam().args);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // A filled model would also count as success, so the kind of result is checked apart from the
  // success itself.
  const auto* help = std::get_if<HelpRequested>(&*outcome);
  ASSERT_NE(help, nullptr) << "model filled";
  EXPECT_TRUE(help->text.starts_with("Usage: fendrelupload <file>\n")) << help->text;
}

// The word attached to --help must be a valid boolean, but its value does not matter:
// "--help=false" still shows the help. Upper case is accepted, as in YES. In the cluster "-hu" the
// u takes the next argument as its value, and in "-huX" the rest of the cluster, so neither form
// stops at h. Help needs no file, but one that is given must pass its check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHelpTest,
    ::testing::Values(HelpCase{"Short", {"-h"}}, HelpCase{"Long", {"--help"}},
                      HelpCase{"AfterFileAndUrl", {"a.txt", "-u", "x", "-h"}},
                      HelpCase{"AttachedFalse", {"--help=false"}}, HelpCase{"AttachedZero", {"--help=0"}},
                      HelpCase{"AttachedUpperCaseYes", {"--help=YES"}}, HelpCase{"ClusterWithUrl", {"-hu", "x"}},
                      HelpCase{"ClusterWithUrlRemainder", {"-huX"}}, HelpCase{"Repeated", {"-hh", "--help"}},
                      HelpCase{"WithLoneDashFile", {"-", "-h"}}),
    [](const auto& param_info) { return param_info.param.name; });

// One command line that is refused, with the complete message it must give.
struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // "{wd}" stands for the working directory
};

// Arguments in messages are shown with control, bidirectional and zero-width characters as
// escapes, while a newline is kept for the error line to indent. In URLs the query values become
// REDACTED and the keys come out sorted: sv, sp, sig is printed as sig, sp, sv. The api-version
// value stays readable. A URL that does not parse, such as one with the port "port", loses its
// query altogether, and one with nothing to hide is shown as typed.
class ParseFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Compares the whole message, so any change of wording, quoting or order of suggestions shows up
// here.
TEST_P(ParseFailureTest, Message) {
  Workspace ws;
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg, ws.path()));
  ParseOutcome outcome = ws.parse(args);
  // Must end the test on an unexpected success, because there would be no error to read below.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), substitute(GetParam().message, ws.path()));
}

// Suggestions fit a limit of two edits, dashes included, or a matching beginning. "--ur" is one
// edit from "--url" and two from "-u", so both are offered; "--uri" is three from "-u", so just
// "--url" is. Case counts: "--URL" is three edits away and gets none. Some literals are split
// after a hex escape because a following letter such as b or c would be read as a further hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailureTest,
    ::testing::Values(
        FailureCase{"NoArguments", {}, R"(expected "<file>")"},
        FailureCase{"OnlyUrl", {"-u", "https://h/c"}, R"(expected "<file>")"},
        FailureCase{"Missing", {"missing.pdf"}, "<file>: stat {wd}/missing.pdf: no such file or directory"},
        FailureCase{
            "MissingCleaned", {"sub/./../missing.pdf"}, "<file>: stat {wd}/missing.pdf: no such file or directory"},
        FailureCase{"Directory", {"docs"}, R"(<file>: "{wd}/docs" exists but is a directory)"},
        FailureCase{"EmptyArgumentIsWorkingDirectory", {""}, R"(<file>: "{wd}" exists but is a directory)"},
        FailureCase{"HomeItself", {"~/"}, R"(<file>: "{wd}" exists but is a directory)"},
        FailureCase{"LoneTildeIsRelative", {"~"}, "<file>: stat {wd}/~: no such file or directory"},
        FailureCase{"TildeNameIsRelative", {"~root/x"}, "<file>: stat {wd}/~root/x: no such file or directory"},
        FailureCase{"AbsoluteTrailingSlashOnFile", {"{wd}/a.txt/"}, "<file>: stat {wd}/a.txt/: not a directory"},
        FailureCase{"SymlinkLoop", {"loop"}, "<file>: stat {wd}/loop: too many levels of symbolic links"},
        FailureCase{"NameTooLong",
                    {std::string(300, 'n')},
                    "<file>: stat {wd}/" + std::string(300, 'n') + ": file name too long"},
        // The raw name exists, but the replaced one is looked for.
        FailureCase{"InvalidUtf8LooksForReplacedName",
                    {"\xff.txt"},
                    "<file>: stat {wd}/\xEF\xBF\xBD.txt: no such file or directory"},
        FailureCase{"NewlineInName", {"x\ny"}, "<file>: stat {wd}/x\ny: no such file or directory"},
        FailureCase{"SecondPositional", {"a.txt", "b.txt"}, "unexpected argument b.txt"},
        FailureCase{"SecondPositionalAsWritten", {"a.txt", "./sub/../b.txt"}, "unexpected argument ./sub/../b.txt"},
        FailureCase{"SecondPositionalAfterDashDash", {"a.txt", "--", "b.txt"}, "unexpected argument b.txt"},
        FailureCase{"SecondPositionalMissing", {"a.txt", "missing"}, "unexpected argument missing"},
        FailureCase{"SecondPositionalEmpty", {"a.txt", ""}, "unexpected argument "},
        FailureCase{"SecondPositionalDash", {"-", "-"}, "unexpected argument -"},
        // Shown in the quoted form's escapes: a lone byte 0x80..0x9F is a
        // control to a Latin-1 terminal.
        FailureCase{"SecondPositionalRawBytes", {"a.txt", "\xff\x9b"}, R"(unexpected argument \xff\x9b)"},
        FailureCase{"SecondPositionalControls",
                    {"a.txt",
                     "a\x1b[31mb\x1b]0;t\x07"
                     "c\rd"},
                    R"(unexpected argument a\x1b[31mb\x1b]0;t\ac\rd)"},
        FailureCase{"SecondPositionalBidiAndZeroWidth",
                    {"a.txt", "x\xE2\x80\xAEgpj.exe\xE2\x80\x8B\xEF\xBB\xBF"},
                    R"(unexpected argument x\u202egpj.exe\u200b\ufeff)"},
        FailureCase{"SecondPositionalNewlineKept", {"a.txt", "x\ny"}, "unexpected argument x\ny"},
        FailureCase{"MissingWithControls",
                    {"a\x1b]0;t\x07"
                     "b\x1b[2J"},
                    R"(<file>: stat {wd}/a\x1b]0;t\ab\x1b[2J: no such file or directory)"},
        FailureCase{"MissingWithBidiOverride",
                    {"x\xE2\x80\xAEgpj.exe"},
                    R"(<file>: stat {wd}/x\u202egpj.exe: no such file or directory)"},
        FailureCase{"UnknownFlagWithControls", {"--\x1b[2J"}, R"(unknown flag --\x1b[2J)"},
        FailureCase{"UnknownShortControl", {"-\x1b"}, R"(unknown flag -\x1b, did you mean one of "-h", "-u"?)"},
        // A container URL typed in the wrong place shows with its query
        // values (the SAS) as REDACTED, and a password as REDACTED.
        FailureCase{"SecondPositionalContainerUrl",
                    {"a.txt", "https://acct.blob.core.windows.net/c?sv=2020-10-02&sp=cw&sig=SECRETSIG%3D"},
                    "unexpected argument https://acct.blob.core.windows.net/c?sig=REDACTED&sp=REDACTED&sv=REDACTED"},
        FailureCase{"SecondPositionalUrlApiVersionKept",
                    {"a.txt", "https://h/c?api-version=2021&sig=SECRETSIG"},
                    "unexpected argument https://h/c?api-version=2021&sig=REDACTED"},
        FailureCase{"SecondPositionalUrlPassword",
                    {"a.txt", "https://ann:SECRETPW@h/c"},
                    "unexpected argument https://ann:REDACTED@h/c"},
        FailureCase{"SecondPositionalUnparsableUrl",
                    {"a.txt", "https://h:port/c?sig=SECRETSIG"},
                    "unexpected argument https://h:port/c"},
        FailureCase{"SecondPositionalUrlWithoutSecretAsTyped",
                    {"a.txt", "https://h/a%7e/./c"},
                    "unexpected argument https://h/a%7e/./c"},
        // Without "://" only a query with a signature counts as a SAS.
        FailureCase{"SecondPositionalUrlWithoutScheme",
                    {"a.txt", "acct.blob.core.windows.net/c?sv=1&SIG=SECRETSIG"},
                    "unexpected argument acct.blob.core.windows.net/c?SIG=REDACTED&sv=REDACTED"},
        FailureCase{
            "SecondPositionalUrlWithoutSchemeName", {"a.txt", "://h/c?sig=SECRETSIG"}, "unexpected argument ://h/c"},
        FailureCase{"SecondPositionalQuestionMarksAsTyped",
                    {"a.txt", "why?.txt?sv=1&x=%zz"},
                    "unexpected argument why?.txt?sv=1&x=%zz"},
        FailureCase{"UrlWithOneSlashAsFile",
                    {"https:/h/c?sig=SECRETSIG&sv=1"},
                    "<file>: stat {wd}/https:/h/c?sig=REDACTED&sv=REDACTED: no such file or directory"},
        FailureCase{"UrlAsFile",
                    {"https://h/c?sv=1&sig=SECRETSIG"},
                    "<file>: stat {wd}/https:/h/c?sig=REDACTED&sv=REDACTED: no such file or directory"},
        FailureCase{"UrlAsFileWithPassword",
                    {"https://ann:SECRETPW@h/c"},
                    "<file>: stat {wd}/https:/ann:REDACTED@h/c: no such file or directory"},
        // -url is -u with the value "rl"; the URL then stands where the file goes.
        FailureCase{"ShortClusterUrl",
                    {"-url", "https://h/c?sig=SECRETSIG", "a.txt"},
                    "<file>: stat {wd}/https:/h/c?sig=REDACTED: no such file or directory"},
        FailureCase{"UrlAsDirectory",
                    {"{wd}/https://dir/c?sig=SECRETSIG"},
                    R"(<file>: "{wd}/https://dir/c?sig=REDACTED" exists but is a directory)"},
        FailureCase{
            "UnknownFlagHoldingUrl", {"--https://h/c?sig=SECRETSIG"}, "unknown flag --https://h/c?sig=REDACTED"},
        FailureCase{"UrlThenFlagHoldingUrl",
                    {"--url", "-xhttps://h/c?sig=SECRETSIG"},
                    R"(--url: expected string value but got "-xhttps://h/c?sig=REDACTED" (short flag); perhaps try )"
                    R"(--url="-xhttps://h/c?sig=REDACTED"?)"},
        FailureCase{"UrlThenUrlFlag",
                    {"--url", "--url=https://ann:SECRETPW@h/c"},
                    R"(--url: expected string value but got "--url=https://ann:REDACTED@h/c" (long flag); perhaps try )"
                    R"(--url="--url=https://ann:REDACTED@h/c"?)"},
        FailureCase{"HelpWordUrl",
                    {"--help=https://h/c?sig=SECRETSIG"},
                    R"(--help: bool value must be true, 1, yes, false, 0 or no but got "https://h/c?sig=REDACTED")"},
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
        FailureCase{
            "LongEmptyName", {"--=x"}, R"(unknown flag --, did you mean one of "--help", "-h", "--url", "-u"?)"},
        // The distance counts characters, not bytes: the three-byte euro
        // sign is one edit away from "e".
        FailureCase{"LongNonAscii", {"--h\xE2\x82\xAClp"}, "unknown flag --h\xE2\x82\xAClp, did you mean \"--help\"?"},
        FailureCase{"UrlAtEnd", {"--url"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"ShortUrlAtEndAfterFile", {"a.txt", "-u"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"ClusterUrlAtEnd", {"-hu"}, R"(--url: expected string value but got "EOL" (<EOL>))"},
        FailureCase{"UrlThenLongFlag",
                    {"-u", "--help"},
                    R"(--url: expected string value but got "--help" (long flag); perhaps try --url="--help"?)"},
        FailureCase{"UrlThenShortFlag",
                    {"-u", "-x"},
                    R"(--url: expected string value but got "-x" (short flag); perhaps try --url="-x"?)"},
        FailureCase{"UrlThenDashDash",
                    {"--url", "--", "a.txt"},
                    R"(--url: expected string value but got "--" (long flag); perhaps try --url="--"?)"},
        FailureCase{"UrlThenFlagWithQuotes",
                    {"--url", "-a\"b"},
                    R"(--url: expected string value but got "-a\"b" (short flag); perhaps try --url="-a\"b"?)"},
        FailureCase{"HelpWordMaybe",
                    {"--help=maybe"},
                    R"(--help: bool value must be true, 1, yes, false, 0 or no but got "maybe")"},
        FailureCase{"HelpWordLowerCased",
                    {"--help=Maybe"},
                    R"(--help: bool value must be true, 1, yes, false, 0 or no but got "maybe")"},
        FailureCase{
            "HelpWordEmpty", {"--help="}, R"(--help: bool value must be true, 1, yes, false, 0 or no but got "")"},
        FailureCase{"HelpWordNonAsciiLowerCased",
                    {"--help=\xC3\x89"},
                    "--help: bool value must be true, 1, yes, false, 0 or no but got \"\xC3\xA9\""},
        FailureCase{"HelpWordInvalidUtf8",
                    {"--help=\xff"},
                    "--help: bool value must be true, 1, yes, false, 0 or no but got \"\xEF\xBF\xBD\""},
        // The file check runs at once, before the help flag is honoured and
        // before later arguments are looked at.
        FailureCase{"HelpThenMissingFile", {"-h", "missing"}, "<file>: stat {wd}/missing: no such file or directory"},
        FailureCase{"MissingFileThenUnknownFlag",
                    {"missing", "--bogus"},
                    "<file>: stat {wd}/missing: no such file or directory"},
        FailureCase{"UnknownFlagThenMissingFile", {"--bogus", "missing"}, "unknown flag --bogus"},
        FailureCase{"HelpThenSecondPositional", {"-h", "a.txt", "b.txt"}, "unexpected argument b.txt"}),
    [](const auto& param_info) { return param_info.param.name; });

// Where the URL flag's values lie in the vector, for blanking them there:
// each is the rest of its argument from the offset on.
TEST(ParseUrlValuesTest, LocatesEveryValueInEveryForm) {
  // Local to this test, which runs its cases in a loop, so they need no names.
  struct Case {
    std::vector<std::string> args;
    // Each entry is an index into the full vector, where the program name is 0, and the offset at
    // which the value begins in that argument.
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
    // The program name comes first, as in a real argument vector, so the first typed argument has
    // index 1.
    std::vector<std::string> argv = {"fendrelupload"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A new vector for each case, so no location from an earlier one can carry over.
    std::vector<ArgumentTail> values;
    // The outcome is ignored on purpose; this test looks just at the reported places.
    parse_arguments(argv, ws.env(), &values);
    // EXPECT lets the remaining cases run after a mismatch, and the printed arguments tell which
    // case failed.
    EXPECT_EQ(values, c.values) << testing::PrintToString(c.args);
  }
}

// With no password entry the home directory has to come from HOME. The trailing slash given there
// must not show up as a double slash in the resulting path.
TEST(ParseHomeTest, ExpandsFromHomeVariableWithoutPasswdEntry) {
  Workspace ws;
  Environment env = ws.env();
  // Replaces the lookup in this copy alone; the other callbacks still point at the workspace.
  env.passwd_home = []() -> Expected<std::string> { return fail(Error::message("no password entry")); };
  // Set after the Environment was made, yet visible to it, because its lookup reads this map at
  // the time of the call.
  ws.variables = {{"HOME", ws.path() + "/"}, {"USER", "someone"}};
  std::vector<std::string> args = {"fendrelupload", "~/a.txt"};
  ParseOutcome outcome = parse_arguments(args, env);
  // Checks success before looking inside the outcome, and both before the model is read below.
  ASSERT_TRUE(outcome && std::holds_alternative<cli>(*outcome));
  EXPECT_EQ(std::get<cli>(*outcome).File, ws.path() + "/a.txt");
}

// A process can be started without even a program name. The parser must then report the missing
// file as usual and not read element 0.
TEST(ParseEmptyVectorTest, BehavesAsNoArguments) {
  Workspace ws;
  ParseOutcome outcome = parse_arguments({}, ws.env());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), R"(expected "<file>")");
}

// Runs one Environment three times and changes only COLUMNS in between, so each change of layout
// comes from that variable.
TEST(ParseHelpWidthTest, UsesColumnsThenTerminal) {
  Workspace ws;
  // The layout for 40 columns; it differs from the one-line row expected at 100.
  const std::string two_lines = "  -h, --help    Show context-sensitive\n                help.\n";
  Environment env = ws.env();
  env.terminal_width = [] { return std::int64_t{40}; };
  std::vector<std::string> args = {"fendrelupload", "-h"};

  // COLUMNS is not set yet, so the terminal's 40 applies.
  ParseOutcome from_terminal = parse_arguments(args, env);
  EXPECT_TRUE(std::get<HelpRequested>(from_terminal.value()).text.ends_with(two_lines));

  // Not a number, so the width falls back to the terminal's 40 and the row still takes two lines.
  ws.variables["COLUMNS"] = "abc";
  ParseOutcome bad_columns = parse_arguments(args, env);
  EXPECT_TRUE(std::get<HelpRequested>(bad_columns.value()).text.ends_with(two_lines));

  // A valid number takes precedence over the terminal, so the row fits on one line although the
  // terminal has 40 columns.
  ws.variables["COLUMNS"] = "100";
  ParseOutcome from_columns = parse_arguments(args, env);
  EXPECT_TRUE(
      std::get<HelpRequested>(from_columns.value()).text.ends_with("  -h, --help    Show context-sensitive help.\n"));
}

// Holds the full vector, program name included, unlike the tables of parse cases above.
struct ProgramNameCase {
  std::string name;
  std::vector<std::string> argv;
  // The name as it is to be printed, with escapes already applied.
  std::string program;
};

class ProgramNameTest : public ::testing::TestWithParam<ProgramNameCase> {};

TEST_P(ProgramNameTest, LastElement) { EXPECT_EQ(program_name(GetParam().argv), GetParam().program); }

// The name is the last path element after trailing slashes are dropped, so "a/b//" gives "b". A
// path of slashes alone gives "/", and a vector without elements falls back to "fendrelupload". A
// newline is escaped here, unlike in the messages above, so the name stays on one line. The
// bidirectional case splits its literal before "exe", because the e would otherwise be read as
// part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramNameTest,
    ::testing::Values(ProgramNameCase{"Plain", {"fendrelupload", "x"}, "fendrelupload"},
                      ProgramNameCase{"RelativePath", {"./bin/fendrelupload"}, "fendrelupload"},
                      ProgramNameCase{"AbsolutePath", {"/usr/local/bin/up"}, "up"},
                      ProgramNameCase{"TrailingSlashes", {"a/b//"}, "b"}, ProgramNameCase{"Empty", {""}, "."},
                      ProgramNameCase{"RootOnly", {"/"}, "/"}, ProgramNameCase{"SlashesOnly", {"///"}, "/"},
                      ProgramNameCase{"NoArgumentVector", {}, "fendrelupload"},
                      ProgramNameCase{"ControlsAsEscapes", {"/tmp/up\x1b]0;t\x07\nx"}, R"(up\x1b]0;t\a\nx)"},
                      ProgramNameCase{"BidiOverrideAsEscape",
                                      {"./pu\xE2\x80\xAE"
                                       "exe"},
                                      R"(pu\u202eexe)"}),
    [](const auto& param_info) { return param_info.param.name; });

// The message may span several lines; the expected text includes the final newline.
struct ErrorLineCase {
  std::string name;
  std::string program;
  std::string message;
  std::string line;
};

class ErrorLineTest : public ::testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLineTest, Layout) { EXPECT_EQ(error_line(GetParam().program, GetParam().message), GetParam().line); }

// Continuation lines are indented to the column where the message starts, which is the name's
// length plus the nine characters of ": error: ". That makes 13 + 9 = 22 for "fendrelupload" and 2
// + 9 = 11 for "up". A message that ends in a newline therefore yields one more line holding just
// the indent, and the closing newline is still added after it.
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
