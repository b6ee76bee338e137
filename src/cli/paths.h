// How the file argument becomes the path that is checked and uploaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/environment.h"
#include "common/error.h"
#include "common/path.h"

namespace fendrel {

// `base` and `rest` joined by a slash and cleaned; an empty side is ignored
// (both empty give "").
std::string join_path(std::string_view base, std::string_view rest);

// The working directory: `pwd` when it is absolute and names the same
// directory (device and inode) as ".", else the operating system's answer.
// Error: "getcwd .: ..." when the system has none, or that the directory is
// unreachable (outside the process's root).
Expected<std::string> resolve_working_directory(const std::optional<std::string>& pwd);

// The home directory used for "~/": the password entry's, else HOME when
// HOME and USER are both non-empty; nullopt when there is none.
std::optional<std::string> home_directory(const Environment& env);

// The file argument made absolute: "/..." stays as typed; "~/..." is joined
// to the home directory; anything else to the working directory. When the
// needed directory is unknown the path stays as typed.
std::string expand_path(std::string_view path, const Environment& env);

// The file check of an already normalised file argument: "-" as is;
// otherwise the expanded path when it names something that is not a
// directory. Errors: "stat PATH: ..." (the words of an OsError) and
// "\"PATH\" exists but is a directory", in which PATH is the expanded path
// of without_url_secrets(value) (shown_argument.h), bare as visible_text()
// shows it but with its line feeds kept, or quoted.
Expected<std::string> check_file_argument(std::string_view value, const Environment& env);

}  // namespace fendrel
