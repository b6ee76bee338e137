#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  // The SAS in memory grants write access to the container: no core file
  // may hold it, and no other process of the same user may read it through
  // ptrace or /proc/PID/mem. Done before anything reads the URL.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
