#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "cli/run.h"
#include "common/write_all.h"
#include "http/tls_library.h"

#if FENDRELUPLOAD_STATIC_GLIBC
#include <nss.h>

namespace {

// The static executable (cmake/static.cmake) carries its own glibc, whose
// "files" and "dns" name services are built in. Any other service named in the
// host's /etc/nsswitch.conf (sss, systemd, mdns4_minimal, ...) would be a
// shared module of the host's glibc loaded into this process, which is unsafe.
// Fixing the lookups here means no module is ever loaded, whatever the host
// configures: host names come from /etc/hosts and DNS (/etc/resolv.conf), the
// home directory from /etc/passwd, else HOME (see cli/paths.cpp).
void use_only_built_in_name_services() {
  ::__nss_configure_lookup("hosts", "files dns");
  ::__nss_configure_lookup("passwd", "files");
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // The SAS in memory grants write access to the container: no core file
  // may hold it, and no other process of the same user may read it through
  // ptrace or /proc/PID/mem. Done before anything reads the URL.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if FENDRELUPLOAD_STATIC_GLIBC
  use_only_built_in_name_services();
#endif
  // Before anything else touches OpenSSL (the file identifier's digest,
  // libcurl): no host OpenSSL configuration is ever loaded.
  if (auto started = fendrel::http::start_tls_library(); !started) {
    (void)fendrel::write_all(STDERR_FILENO, started.error().text() + "\n", "/dev/stderr");
    return 1;
  }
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
