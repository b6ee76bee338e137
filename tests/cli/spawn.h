// Runs the program under test with full control of its argument vector,
// environment and standard streams, and captures what it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::test {

enum class StdoutKind {
  kPipe,        // captured
  kClosed,      // file descriptor 1 not open
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kBrokenPipe,  // a pipe whose reading end is already closed
  kTerminal,    // a pseudo-terminal of `terminal_columns` columns, captured
  kStuckPipe    // a pipe already full that nobody reads while the program
                // runs (a consumer that has stopped); what the program got
                // into it is captured after it ended
};

struct SpawnOptions {
  std::string program;               // the executable's path
  std::vector<std::string> argv;     // the whole argument vector, argv[0] included
  std::vector<std::string> env;      // the whole environment, "NAME=value"
  std::string cwd;                   // working directory of the child
  std::optional<std::string> input;  // standard input through a pipe; /dev/null when nullopt
  StdoutKind stdout_kind = StdoutKind::kPipe;
  int terminal_columns = 80;
  std::chrono::milliseconds timeout{30'000};
  // When set (and the caller is root), the child drops to this user and
  // group id before running the program.
  std::optional<unsigned> uid;
  // When set, the child's RLIMIT_NPROC (tasks of its user, threads
  // included), set after it dropped to `uid`: a limit of processes.
  std::optional<unsigned long> process_limit;
  // When set, called with the child's process id once it runs, before its
  // output is read; the child's output waits in the pipes meanwhile.
  std::function<void(int pid)> while_running;
};

struct SpawnResult {
  int exit_status = -1;  // -1 when ended by a signal or killed after the timeout
  bool timed_out = false;
  std::string out;
  std::string err;
};

SpawnResult spawn(const SpawnOptions& options);

}  // namespace fendrel::test
