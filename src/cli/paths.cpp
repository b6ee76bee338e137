#include "cli/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/shown_argument.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/quote.h"

namespace fendrel {

std::string join_path(std::string_view base, std::string_view rest) {
  if (base.empty() && rest.empty()) return "";
  if (base.empty()) return clean_path(rest);
  if (rest.empty()) return clean_path(base);
  return clean_path(std::string(base) + "/" + std::string(rest));
}

Expected<std::string> resolve_working_directory(const std::optional<std::string>& pwd) {
  // PWD keeps the path the user reached the directory by (through symbolic
  // links), which is what the user expects to see in messages.
  if (pwd && pwd->starts_with('/')) {
    struct stat named {};
    struct stat dot {};
    if (::stat(pwd->c_str(), &named) == 0 && ::stat(".", &dot) == 0 && named.st_dev == dot.st_dev &&
        named.st_ino == dot.st_ino) {
      return *pwd;
    }
  }
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      // Linux marks an unreachable directory with a leading "(unreachable)".
      if (!buf.starts_with('/')) return fail(Error::message("the working directory is unreachable"));
      return buf;
    }
    if (errno != ERANGE) return fail(os_error("getcwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> home_directory(const Environment& env) {
  if (Expected<std::string> from_passwd = env.passwd_home()) return *from_passwd;
  std::optional<std::string> home = env.variable("HOME");
  std::optional<std::string> user = env.variable("USER");
  if (home && !home->empty() && user && !user->empty()) return home;
  return std::nullopt;
}

std::string expand_path(std::string_view path, const Environment& env) {
  if (path.starts_with('/')) return std::string(path);
  if (path.starts_with("~/")) {
    std::optional<std::string> home = home_directory(env);
    if (!home) return std::string(path);
    return join_path(*home, path.substr(2));
  }
  Expected<std::string> wd = env.working_directory();
  if (!wd) return std::string(path);
  return join_path(*wd, path);
}

Expected<std::string> check_file_argument(std::string_view value, const Environment& env) {
  if (value == "-") return std::string(value);
  std::string path = expand_path(value, env);
  struct stat st {};
  const bool failed = ::stat(path.c_str(), &st) != 0;
  const int stat_errno = errno;
  if (!failed && !S_ISDIR(st.st_mode)) return path;
  // The path as the message shows it: the path of the argument as shown, so
  // that a URL typed where the file goes does not print its SAS (an echo
  // exactly as typed would).
  const std::string shown = without_url_secrets(value) == value ? path : expand_path(without_url_secrets(value), env);
  if (failed) {
    // A line feed in the name stands: the error line goes on below it.
    return fail(Error::message("stat " + visible_text(shown, LineFeed::kKept) + ": " + errno_description(stat_errno)));
  }
  return fail(Error::message(quote(shown) + " exists but is a directory"));
}

}  // namespace fendrel
