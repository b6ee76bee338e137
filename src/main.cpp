#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  fendrel::cli args;
  fendrel::parse_command_line(argc, argv, args);
  const int status = fendrel::run(args);
  if (status != 0) {
    // A failure ends the process at once: block uploads still in flight are
    // abandoned rather than waited for, and no destructor runs after them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return 0;
}
