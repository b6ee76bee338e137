// Runs a program to its end and captures what it wrote, for end-to-end tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::test {

struct ProgramResult {
  int exit_status = -1;  // the exit status, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, 0 if it exited
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProgramOptions {
  // Changes to this process's environment: a value sets the variable,
  // nullopt removes it. Everything else is inherited.
  std::map<std::string, std::optional<std::string>> env;
  // Killed (SIGKILL) after this long; the result then has timed_out set.
  std::chrono::milliseconds timeout{120'000};
  // Working directory; empty keeps this process's.
  std::string cwd;
};

// Runs `argv[0]` (a path) with `argv`, standard input from /dev/null.
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace fendrel::test
