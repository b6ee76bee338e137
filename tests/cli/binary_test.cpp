// The program as the user meets it: argument vector and environment in;
// standard output, standard error and exit status out, compared as bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "cli/run.h"
#include "common/file.h"
#include "expected_help.h"
#include "fake_service.h"
#include "identifier/identifier.h"
#include "spawn.h"
#include "temp_dir.h"

namespace fendrel {
namespace {

using test::spawn;
using test::SpawnOptions;
using test::SpawnResult;
using test::StdoutKind;
using test::substitute;
using test::TempDir;

using test::kHelpHead;
const std::string kOneLine = kHelpHead + test::kHelpRowOneLine;
const std::string kTwoLines = kHelpHead + test::kHelpRowTwoLines;
const std::string kThreeLines = kHelpHead + test::kHelpRowThreeLines;

// A working directory with a.txt, b.txt and docs/.
class Workspace {
 public:
  Workspace() {
    dir.file("a.txt", "hello");
    dir.file("b.txt");
    dir.directory("docs");
  }

  // Runs the program (the built one unless `options` names another) as
  // "fendrelupload" with `args`, in the workspace, with only `env` in its
  // environment.
  SpawnResult run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                  SpawnOptions options = {}) const {
    if (options.program.empty()) options.program = FENDREL_TEST_BINARY;
    if (options.argv.empty()) options.argv = {"fendrelupload"};
    for (const std::string& arg : args) options.argv.push_back(substitute(arg, dir.path()));
    options.env = std::move(env);
    options.cwd = dir.path();
    return spawn(options);
  }

  TempDir dir;
};

struct ParseFailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;  // "{wd}" stands for the working directory
};

class CommandLineFailureTest : public ::testing::TestWithParam<ParseFailureCase> {};

TEST_P(CommandLineFailureTest, ErrorLineAndStatus) {
  Workspace ws;
  SpawnResult r = ws.run(GetParam().args);
  EXPECT_EQ(r.err, substitute(GetParam().err, ws.dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineFailureTest,
    ::testing::Values(
        ParseFailureCase{"NoArguments", {}, "fendrelupload: error: expected \"<file>\"\n"},
        ParseFailureCase{"OnlyUrl", {"--url", "https://h/c?sig=SECRET"}, "fendrelupload: error: expected \"<file>\"\n"},
        ParseFailureCase{"Missing",
                         {"missing.pdf"},
                         "fendrelupload: error: <file>: stat {wd}/missing.pdf: no such file or directory\n"},
        ParseFailureCase{
            "Directory", {"docs"}, "fendrelupload: error: <file>: \"{wd}/docs\" exists but is a directory\n"},
        ParseFailureCase{
            "SecondPositional", {"a.txt", "notes.txt"}, "fendrelupload: error: unexpected argument notes.txt\n"},
        ParseFailureCase{
            "UnknownFlag", {"-v"}, "fendrelupload: error: unknown flag -v, did you mean one of \"-h\", \"-u\"?\n"},
        ParseFailureCase{"UnknownAfterHelp",
                         {"-hx"},
                         "fendrelupload: error: unknown flag -x, did you mean one of \"-h\", \"-u\"?\n"},
        ParseFailureCase{"UrlAtEnd",
                         {"a.txt", "--url"},
                         "fendrelupload: error: --url: expected string value but got \"EOL\" (<EOL>)\n"},
        ParseFailureCase{"UrlThenLongFlag",
                         {"-u", "--help"},
                         "fendrelupload: error: --url: expected string value but got \"--help\" (long flag); "
                         "perhaps try --url=\"--help\"?\n"},
        ParseFailureCase{"UrlThenShortFlag",
                         {"-u", "-x"},
                         "fendrelupload: error: --url: expected string value but got \"-x\" (short flag); "
                         "perhaps try --url=\"-x\"?\n"},
        ParseFailureCase{"HelpWord",
                         {"--help=maybe"},
                         "fendrelupload: error: --help: bool value must be true, 1, yes, false, 0 or no but got "
                         "\"maybe\"\n"},
        ParseFailureCase{"HelpThenMissing",
                         {"-h", "missing"},
                         "fendrelupload: error: <file>: stat {wd}/missing: no such file or directory\n"},
        ParseFailureCase{"NewlineInName",
                         {"x\ny"},
                         "fendrelupload: error: <file>: stat {wd}/x\n"
                         "                      y: no such file or directory\n"},
        // Only the line feed keeps its rule; the controls around it, and a
        // bidirectional override, show as escapes.
        ParseFailureCase{"ControlsAndNewlineInName",
                         {"a\x1b]0;t\x07\nb\rc\xE2\x80\xAEgpj.exe"},
                         "fendrelupload: error: <file>: stat {wd}/a\\x1b]0;t\\a\n"
                         "                      b\\rc\\u202egpj.exe: no such file or directory\n"},
        ParseFailureCase{"ContainerUrlAfterFile",
                         {"a.txt", "https://acct.blob.core.windows.net/c?sv=2020-10-02&sig=SECRET"},
                         "fendrelupload: error: unexpected argument "
                         "https://acct.blob.core.windows.net/c?sig=REDACTED&sv=REDACTED\n"},
        ParseFailureCase{"ShortClusterUrl",
                         {"-url", "https://acct.blob.core.windows.net/c?sig=SECRET", "a.txt"},
                         "fendrelupload: error: <file>: stat {wd}/https:/acct.blob.core.windows.net/c?sig=REDACTED: "
                         "no such file or directory\n"}),
    [](const auto& param_info) { return param_info.param.name; });

struct ProgramNameCase {
  std::string name;
  std::string argv0;
  std::string err;
};

class ProgramNameTest : public ::testing::TestWithParam<ProgramNameCase> {};

TEST_P(ProgramNameTest, FromArgvZero) {
  Workspace ws;
  SpawnOptions options;
  options.argv = {GetParam().argv0};
  SpawnResult r = ws.run({"x\ny"}, {}, options);
  EXPECT_EQ(r.err, substitute(GetParam().err, ws.dir.path()));
  EXPECT_EQ(r.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramNameTest,
    ::testing::Values(ProgramNameCase{"RelativePath", "./bin/fendrelupload",
                                      "fendrelupload: error: <file>: stat {wd}/x\n"
                                      "                      y: no such file or directory\n"},
                      ProgramNameCase{"ShortName", "/opt/up/",
                                      "up: error: <file>: stat {wd}/x\n           y: no such file or directory\n"},
                      ProgramNameCase{"EmptyName", "",
                                      ".: error: <file>: stat {wd}/x\n          y: no such file or directory\n"}),
    [](const auto& param_info) { return param_info.param.name; });

struct HelpCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  StdoutKind stdout_kind;
  int terminal_columns;
  std::string out;
};

class HelpOutputTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpOutputTest, TextAndStatus) {
  Workspace ws;
  SpawnOptions options;
  options.stdout_kind = GetParam().stdout_kind;
  options.terminal_columns = GetParam().terminal_columns;
  SpawnResult r = ws.run(GetParam().args, GetParam().env, options);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpOutputTest,
    ::testing::Values(
        HelpCase{"NotTerminalNoColumns", {"-h"}, {}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"AfterFileAndUrl", {"a.txt", "-u", "https://h/c", "--help"}, {}, StdoutKind::kPipe, 0, kOneLine},
        // A device passes the command line's check; only the run refuses it.
        HelpCase{"AfterADevice", {"/dev/null", "-h"}, {}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"HelpFalse", {"--help=false"}, {}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"Columns42", {"-h"}, {"COLUMNS=42"}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"Columns40", {"-h"}, {"COLUMNS=40"}, StdoutKind::kPipe, 0, kTwoLines},
        HelpCase{"Columns20", {"-h"}, {"COLUMNS=20"}, StdoutKind::kPipe, 0, kThreeLines},
        HelpCase{"Columns14", {"-h"}, {"COLUMNS=14"}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"Columns0", {"-h"}, {"COLUMNS=0"}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"ColumnsNegative", {"-h"}, {"COLUMNS=-5"}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"ColumnsNotNumberNoTerminal", {"-h"}, {"COLUMNS=abc"}, StdoutKind::kPipe, 0, kOneLine},
        HelpCase{"Terminal40", {"-h"}, {}, StdoutKind::kTerminal, 40, kTwoLines},
        HelpCase{"Terminal20ColumnsNotNumber", {"-h"}, {"COLUMNS=abc"}, StdoutKind::kTerminal, 20, kThreeLines},
        HelpCase{"ColumnsOverTerminal", {"-h"}, {"COLUMNS=100"}, StdoutKind::kTerminal, 20, kOneLine}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(HelpOutputNameTest, UsageUsesProgramName) {
  Workspace ws;
  SpawnOptions options;
  options.argv = {"./bin/fendrelupload"};
  SpawnResult r = ws.run({"-h"}, {}, options);
  EXPECT_EQ(r.out, kOneLine);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(HelpWriteFailureTest, ReportsTheFailedWrite) {
  struct Case {
    StdoutKind kind;
    std::string err;
  };
  const Case cases[] = {
      {StdoutKind::kClosed, "fendrelupload: error: write /dev/stdout: bad file descriptor\n"},
      {StdoutKind::kDevFull, "fendrelupload: error: write /dev/stdout: no space left on device\n"},
      {StdoutKind::kBrokenPipe, "fendrelupload: error: write /dev/stdout: broken pipe\n"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    SpawnOptions options;
    options.stdout_kind = c.kind;
    SpawnResult r = ws.run({"-h"}, {}, options);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, 1) << c.err;
  }
}

// Makes a named pipe `name` with a writer that never stops, in a process of
// its own that ends by SIGPIPE once its reader has gone.
std::function<void(const TempDir&)> write_for_ever_into(std::string name) {
  return [name](const TempDir& d) {
    const std::string path = d.at(name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Forked twice, so that no child of the test is left to reap.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::fork() == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        static const char block[4096] = {};
        while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
        }
      }
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  };
}

// Makes a bound Unix socket `name`, which open(2) cannot open.
std::function<void(const TempDir&)> make_socket(std::string name) {
  return [name](const TempDir& d) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = d.at(name);
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  };
}

// Failures of the run itself, after the command line was accepted.
struct RunFailureCase {
  std::string name;
  std::function<void(const TempDir&)> prepare;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::string err;
};

class RunFailureTest : public ::testing::TestWithParam<RunFailureCase> {};

TEST_P(RunFailureTest, FailureLine) {
  Workspace ws;
  if (GetParam().prepare) GetParam().prepare(ws.dir);
  SpawnOptions options;
  options.input = GetParam().input;
  SpawnResult r = ws.run(GetParam().args, {}, options);
  EXPECT_EQ(r.err, substitute(GetParam().err, ws.dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailureTest,
    ::testing::Values(
        RunFailureCase{"DashMissing", nullptr, {"-"}, std::nullopt, "Opening file:open -: no such file or directory\n"},
        RunFailureCase{"DashSymlinkLoop",
                       [](const TempDir& d) { d.symlink("-", "-"); },
                       {"-"},
                       std::nullopt,
                       "Opening file:open -: too many levels of symbolic links\n"},
        RunFailureCase{"DashDirectory",
                       [](const TempDir& d) { d.directory("-"); },
                       {"-"},
                       std::nullopt,
                       "Calculating file identifier:read -: is a directory\n"},
        // What has no end the run can know is refused before the first
        // read: a device would be read for ever, a pipe or a socket until
        // its writer stops.
        RunFailureCase{"StdinPipe",
                       nullptr,
                       {"/dev/stdin"},
                       std::string("piped data"),
                       "Stat file:stat /dev/stdin: is a named pipe; only a regular file can be uploaded\n"},
        RunFailureCase{"FifoWithoutWriter",
                       [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.at("fifo").c_str(), 0600), 0); },
                       {"fifo"},
                       std::nullopt,
                       "Stat file:stat {wd}/fifo: is a named pipe; only a regular file can be uploaded\n"},
        RunFailureCase{"FifoWhoseWriterNeverStops",
                       write_for_ever_into("fi\x1b[2Jfo"),
                       {"fi\x1b[2Jfo"},
                       std::nullopt,
                       "Stat file:stat {wd}/fi\\x1b[2Jfo: is a named pipe; only a regular file can be uploaded\n"},
        RunFailureCase{"Socket",
                       make_socket("sock"),
                       {"sock"},
                       std::nullopt,
                       "Stat file:stat {wd}/sock: is a socket; only a regular file can be uploaded\n"},
        RunFailureCase{"DevZero",
                       nullptr,
                       {"/dev/zero"},
                       std::nullopt,
                       "Stat file:stat /dev/zero: is a character device; only a regular file can be uploaded\n"},
        RunFailureCase{"DevUrandom",
                       nullptr,
                       {"/dev/urandom"},
                       std::nullopt,
                       "Stat file:stat /dev/urandom: is a character device; only a regular file can be uploaded\n"},
        RunFailureCase{"DevNull",
                       nullptr,
                       {"/dev/null"},
                       std::nullopt,
                       "Stat file:stat /dev/null: is a character device; only a regular file can be uploaded\n"}),
    [](const auto& param_info) { return param_info.param.name; });

// A block device is refused like a character device (its status gives no
// size, and a disk in use is no one file's content). Made as a node of the
// first loop device, which opens even when nothing is attached to it.
TEST(RunFailureBlockDeviceTest, IsRefusedBeforeReading) {
  Workspace ws;
  if (::mknod(ws.dir.at("disk").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
    GTEST_SKIP() << "cannot make a block device node here";
  }
  const int fd = ::open(ws.dir.at("disk").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no loop device to open";
  ::close(fd);
  SpawnResult r = ws.run({"disk"});
  EXPECT_EQ(r.err, substitute("Stat file:stat {wd}/disk: is a block device; only a regular file can be uploaded\n",
                              ws.dir.path()));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
}

// As root the child drops to an unprivileged user, for whom permissions
// hold. That user runs a copy of the program from a directory of its own:
// the build tree may sit where only its owner can reach (a fresh clone
// under a 0700 temporary directory).
TEST(PermissionTest, DeniedAccess) {
  struct Case {
    std::string name;
    std::string arg;
    std::string err;
  };
  const Case cases[] = {
      {"LockedDirectory", "locked/a.txt", "fendrelupload: error: <file>: stat {wd}/locked/a.txt: permission denied\n"},
      {"UnreadableFile", "secret.pdf", "Opening file:open {wd}/secret.pdf: permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.dir.directory("locked");
    ws.dir.file("locked/a.txt");
    ws.dir.file("secret.pdf");
    ASSERT_EQ(::chmod(ws.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(ws.dir.at("locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(ws.dir.at("secret.pdf").c_str(), 0), 0);
    SpawnOptions options;
    TempDir bin;
    if (::geteuid() == 0) {
      options.uid = 65534;
      options.program = bin.at("fendrelupload");
      std::filesystem::copy_file(FENDREL_TEST_BINARY, options.program);
      ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(options.program.c_str(), 0755), 0);
    }
    SpawnResult r = ws.run({c.arg}, {}, options);
    EXPECT_EQ(r.err, substitute(c.err, ws.dir.path()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
  }
}

// The text of /proc/PID/FILE with its NULs as spaces; empty when unreadable.
std::string proc_text(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// While an upload runs, every local user can read the process's command line:
// it no longer holds the SAS, whichever form gave the URL. And the process is
// not dumpable, so its /proc files other than the world-readable directory
// belong to root: no other process of its user reads its memory (mem, ptrace)
// or environment, and no core file is written.
TEST(ProcessSecrecyTest, SasHiddenWhileUploading) {
  struct Case {
    std::string name;
    std::vector<std::string> url_args;  // {url} stands for the fake service's container URL
  };
  const Case cases[] = {
      {"LongAttached", {"--url={url}"}},
      {"LongSeparate", {"--url", "{url}"}},
      {"ShortSeparate", {"-u", "{url}"}},
      {"ShortAttached", {"-u{url}"}},
      {"EveryValueOfARepeatedFlag", {"--url=http://127.0.0.1:1/c?sig=EarlierSig0000", "-u", "{url}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    test::FakeService fake;
    // The first block is answered late: the upload is under way meanwhile.
    fake.set_script([](const test::RecordedRequest& r) -> std::optional<test::Action> {
      if (test::is_put_block(r)) return test::Action::delayed(std::chrono::milliseconds(1500));
      return std::nullopt;
    });
    const std::string url = fake.url("container?sv=2020-10-02&sr=c&sp=cw&sig=CmdLineSig7Qx9%2BZr%3D");
    std::vector<std::string> args = {"a.txt"};
    for (std::string arg : c.url_args) {
      if (auto at = arg.find("{url}"); at != std::string::npos) arg.replace(at, 5, url);
      args.push_back(arg);
    }

    SpawnOptions options;
    TempDir bin;
    if (::geteuid() == 0) {
      // Root owns every /proc file anyway: the program runs as another user.
      options.uid = 65534;
      options.program = bin.at("fendrelupload");
      std::filesystem::copy_file(FENDREL_TEST_BINARY, options.program);
      ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(options.program.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(ws.dir.path().c_str(), 0755), 0);
    }
    std::string cmdline;
    struct stat environ_status {};
    int environ_stat = -1;
    options.while_running = [&](int pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (fake.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cmdline = proc_text(pid, "cmdline");
      environ_stat = ::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &environ_status);
    };
    SpawnResult r = ws.run(args, {}, options);

    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(cmdline.find("a.txt"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Sig"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("127.0.0.1"), std::string::npos) << cmdline;
    ASSERT_EQ(environ_stat, 0);
    EXPECT_EQ(environ_status.st_uid, 0u) << "the process is dumpable";
  }
}

// The blob-client failure's wording belongs to the URL parser; the run owns
// the prefix, the single space and the closing newline, and no SAS value may
// reach the user.
TEST(RunBlobClientFailureTest, PrefixAndNoSecret) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;  // part of the line
  };
  const Case cases[] = {
      {{"a.txt", "--url", "https://h:x/c?sv=2020-10-02&sig=SECRET"}, "port"},
      // The last --url counts; the one that does not parse is shown without
      // its query or password.
      {{"--url", "https://h/c?sig=SECRET", "a.txt", "--url", "ht tp://h/c?sig=SECRET"}, "colon"},
      {{"--url", "https://h/c?sig=SECRET", "a.txt", "-u", "https://ann:SECRET@h:x/c?sig=SECRET"}, "ann:REDACTED@"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    SpawnResult r = ws.run(c.args);
    EXPECT_TRUE(r.err.starts_with("Creating blob client: ")) << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
  }
}

// Upload failures: the error text follows "Uploading blob: " unchanged, and
// the run always ends the line itself, so a text that already ends with a
// newline leaves an empty line.
TEST(RunUploadFailureTest, FailureLineAfterPrefix) {
  struct Case {
    std::string name;
    std::string url_path;  // appended to the fake service's URL, or a whole URL
    bool whole_url;
    std::string err;
  };
  const Case cases[] = {
      {"UnsupportedScheme", "ftp://127.0.0.1/c?sv=2020-10-02&sig=SECRET", true,
       "Uploading blob: write error: ===== INTERNAL ERROR =====\nunsupported protocol scheme ftp\n"},
      {"ServiceRefusal", "container?sv=2020-10-02&sig=SECRET", false,
       "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=AuthenticationFailed) =====\n"
       "Description=, Details: (none)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    test::FakeService fake;
    fake.set_script([](const test::RecordedRequest&) -> std::optional<test::Action> {
      return test::Action::reply_with(403, "Forbidden", {{"x-ms-error-code", "AuthenticationFailed"}});
    });
    SpawnResult r = ws.run({"a.txt", "--url", c.whole_url ? c.url_path : fake.url(c.url_path)});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, 1);
  }
}

// A whole run against a local stand-in for the service: the success line
// names the file's identifier, and the block size and concurrency follow the
// file size.
struct UploadCase {
  std::string name;
  std::int64_t size;
  std::int64_t block_size;
  int max_in_flight;
};

class RunUploadTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(RunUploadTest, SuccessLineAndBlocks) {
  Workspace ws;
  const std::string path = ws.dir.at("data.bin");
  {
    // Distinct bytes at the ends so a wrong block order would show.
    ws.dir.file("data.bin", "head");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(GetParam().size));
  }
  Expected<File> file = File::open(path);
  ASSERT_TRUE(file.has_value());
  Expected<std::string> id = fileIndentifier(*file);
  ASSERT_TRUE(id.has_value());

  test::FakeService fake;
  std::vector<std::string> env;
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  SpawnResult r = ws.run({"data.bin", "-u", fake.url("container?sv=2020-10-02&sig=SECRET")}, env);

  EXPECT_EQ(r.err, "Upload complete; tell support the following upload identifier: \"" + *id + "\"\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[a-z2-7]{10}")));

  std::vector<std::int64_t> sizes;
  for (const test::RecordedRequest& request : fake.requests()) {
    if (test::is_put_block(request)) sizes.push_back(request.body_size);
  }
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), GetParam().block_size);
  EXPECT_LE(fake.max_in_flight(), GetParam().max_in_flight);
  std::optional<std::string> blob = fake.blob("/container/" + *id + "/data.bin");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(static_cast<std::int64_t>(blob->size()), GetParam().size);
  EXPECT_TRUE(blob->starts_with("head"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunUploadTest,
                         ::testing::Values(UploadCase{"Small", 3 * 1'048'576 + 5, 1'048'576, 1},
                                           UploadCase{"Over16MiB", 16'777'217, 2'097'152, 2}),
                         [](const auto& param_info) { return param_info.param.name; });

// Standard output a pipe that nobody reads (a stuck consumer, a pager at
// its first screen): the progress line is dropped rather than waited for,
// and the upload goes on and commits, its closing drawing given up after a
// short wait. A pipe that is read and a terminal get the line, closed with
// its final drawing and a line feed.
TEST(StandardOutputTest, TheProgressLineNeverHoldsUpTheUpload) {
  struct Case {
    StdoutKind kind;
    bool drawn;
  };
  const Case cases[] = {{StdoutKind::kStuckPipe, false}, {StdoutKind::kPipe, true}, {StdoutKind::kTerminal, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Workspace ws;
    const std::string content = std::string(3 * 1'048'576 + 5, 'z');
    ws.dir.file("data.bin", content);
    test::FakeService fake;
    SpawnOptions options;
    options.stdout_kind = c.kind;
    const auto started = std::chrono::steady_clock::now();
    SpawnResult r = ws.run({"data.bin", "-u", fake.url("container?sv=2020-10-02&sig=SECRET")}, {}, options);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(r.timed_out) << "the upload waited for standard output";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Upload complete; tell support the following upload identifier: ")) << r.err;
    if (c.drawn) {
      EXPECT_TRUE(r.out.ends_with(" 3.15 MB/3.15 MB (~0s remaining)\r\n")) << r.out;
    } else {
      EXPECT_EQ(r.out, "") << "a drawing was written into the full pipe";
    }
    EXPECT_LT(took, std::chrono::seconds(10));
    const std::vector<std::string> blobs = fake.blob_paths();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(fake.blob(blobs[0]), content);
  }
}

// A limit of processes (RLIMIT_NPROC, a container's pids.max) that leaves no
// thread to spare: one failure line and status 1, not an abort of the C++
// runtime, whichever thread cannot start. The program runs as a user id of
// its own, so that the tasks counted are its own: itself, then the HTTP
// client's thread, then one upload worker (a small file).
TEST(ProcessLimitTest, NoThreadToSpareIsOneFailureLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user id of the program's own needs root";
  struct Case {
    unsigned long limit;
    std::string err;
  };
  const Case cases[] = {
      {1, "Uploading blob: starting the HTTP client: Resource temporarily unavailable\n"},
      {2, "Uploading blob: starting upload workers: Resource temporarily unavailable\n"},
  };
  test::FakeService fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Workspace ws;
    ASSERT_EQ(::chmod(ws.dir.path().c_str(), 0755), 0);
    TempDir bin;
    SpawnOptions options;
    options.uid = 2'000'000'000u + static_cast<unsigned>(::getpid());
    options.process_limit = c.limit;
    options.program = bin.at("fendrelupload");
    std::filesystem::copy_file(FENDREL_TEST_BINARY, options.program);
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(options.program.c_str(), 0755), 0);
    SpawnResult r = ws.run({"a.txt", "-u", fake.url("container?sv=2020-10-02&sig=SECRET")}, {}, options);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, 1);
  }
  EXPECT_TRUE(fake.blob_paths().empty());
}

TEST(ContainerUrlTest, DefaultWhenEmpty) {
  EXPECT_EQ(container_url(cli{.File = "/f", .URL = ""}), build::kDefaultUploadUrl);
  EXPECT_EQ(container_url(cli{.File = "/f", .URL = "https://h/c?sig=s"}), "https://h/c?sig=s");
}

}  // namespace
}  // namespace fendrel
