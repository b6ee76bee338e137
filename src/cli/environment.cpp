/*
 * Backs the parser's hooks with the running process. Building the set looks nothing up; each hook
 * reads the process afresh when called.
 */
#include "cli/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "cli/paths.h"
#include "cli/terminal_width.h"
#include "common/os_error.h"

namespace fendrel {
namespace {

Expected<std::string> passwd_home_of_real_user() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // The entry's strings live in buf; ERANGE means they did not fit, so the call is repeated with
    // twice the room.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The error number is the return value, not errno; a missing entry is 0 with a null result.
    if (rc != 0) return fail(os_error("getpwuid_r", "/etc/passwd", rc));
    if (found == nullptr) return fail(Error::message(fmt::format("no password entry for user id {}", ::getuid())));
    return std::string(found->pw_dir != nullptr ? found->pw_dir : "");
  }
}

}  // namespace

Environment Environment::of_process() {
  Environment env;
  env.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Holds its own copy of the hook, since env is a local of this call.
  env.working_directory = [variable = env.variable] { return resolve_working_directory(variable("PWD")); };
  env.passwd_home = passwd_home_of_real_user;
  env.terminal_width = [] { return fendrel::terminal_width(STDOUT_FILENO); };
  return env;
}

}  // namespace fendrel
