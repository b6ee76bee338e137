// What the command-line parser consults besides the arguments, as hooks, so
// that the parser can be run as a function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace fendrel {

// Each hook is called only when the parse needs it; the file check itself
// stats the real file system.
struct Environment {
  // The value of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // The absolute working directory (see resolve_working_directory() in
  // cli/paths.h); an error when it cannot be determined.
  std::function<Expected<std::string>()> working_directory;
  // The home field of the password entry of the real user id; an error when
  // there is no entry or the password database cannot be read.
  std::function<Expected<std::string>()> passwd_home;
  // The column count of the terminal on standard output; 0 when standard
  // output is not a terminal or reports no width.
  std::function<std::int64_t()> terminal_width;

  // The hooks backed by this process.
  static Environment of_process();
};

}  // namespace fendrel
