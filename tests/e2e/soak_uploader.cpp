// soak-uploader: fendrelupload with a stall limit of the caller's choosing,
// so that the fault soak can stop a link beyond the limit without waiting
// the program's two minutes each time.
//
//   FENDREL_SOAK_STALL_LIMIT_MS=10000 soak-uploader --url URL FILE
//
// Everything else is the program's own: the same command line, run and exit.
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "cli/run.h"
#include "http/transport.h"

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  fendrel::http::TransportOptions transport;
  if (const char* limit = std::getenv("FENDREL_SOAK_STALL_LIMIT_MS"); limit != nullptr) {
    transport.stall_limit = std::chrono::milliseconds(std::stoll(limit));
  }
  fendrel::cli args;
  fendrel::parse_command_line(argc, argv, args);
  const int status = fendrel::run(args, transport);
  std::fflush(nullptr);
  if (status != 0) std::_Exit(status);
  return 0;
}
