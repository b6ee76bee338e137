#include "cli/cli.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utf8proc.h>
#include <vector>

#include "cli/help.h"
#include "cli/paths.h"
#include "cli/shown_argument.h"
#include "common/error.h"
#include "common/os_error.h"
#include "common/quote.h"

namespace fendrel {
namespace {

// Every long and short form, the hidden --url included, in the order in
// which suggestions are offered.
constexpr std::array<std::string_view, 4> kFlagCandidates = {"--help", "-h", "--url", "-u"};

// The code points of `text`; each byte outside valid UTF-8 counts as one.
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t cp = -1;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0 || cp < 0) {
      out.push_back(0xFFFD);
      at += 1;
    } else {
      out.push_back(cp);
      at += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const std::vector<utf8proc_int32_t> x = code_points(a);
  const std::vector<utf8proc_int32_t> y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string unknown_flag(std::string_view flag) {
  std::vector<std::string> near;
  for (std::string_view candidate : kFlagCandidates) {
    if (candidate.starts_with(flag) || levenshtein(flag, candidate) < 3) near.push_back(quote(candidate));
  }
  std::string message = "unknown flag " + shown_argument(flag);
  if (near.size() == 1) {
    message += ", did you mean " + near[0] + "?";
  } else if (near.size() > 1) {
    message += ", did you mean one of ";
    for (std::size_t i = 0; i < near.size(); ++i) message += (i > 0 ? ", " : "") + near[i];
    message += "?";
  }
  return message;
}

// Unicode lower case, code point by code point, of already valid UTF-8.
std::string lower_case(std::string_view text) {
  std::string out;
  for (utf8proc_int32_t cp : code_points(text)) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

class Parser {
 public:
  Parser(std::span<const std::string> args, const Environment& env) : args_(args), env_(env) {}

  // Reads every argument; the first error ends reading.
  Status read() {
    bool flags_ended = false;
    for (next_ = 0; next_ < args_.size();) {
      const std::string& arg = args_[next_++];
      Status status;
      if (flags_ended || arg.empty() || arg == "-" || !arg.starts_with('-')) {
        status = positional(arg);
      } else if (arg == "--") {
        flags_ended = true;
      } else if (arg.starts_with("--")) {
        status = long_flag(std::string_view(arg).substr(2));
      } else {
        status = short_cluster(std::string_view(arg).substr(1));
      }
      if (!status) return status;
    }
    return {};
  }

  bool help() const { return help_; }
  const std::optional<std::string>& file() const { return file_; }
  const std::string& url() const { return url_; }
  // Where the URL flag's values lie; indexes count from the first argument
  // after the program path.
  const std::vector<ArgumentTail>& url_values() const { return url_values_; }

 private:
  Status positional(const std::string& arg) {
    // Shown as typed, unless it holds a URL with a SAS (a container URL typed
    // after the file): its query values then show as REDACTED, since an exact
    // echo would print the secret.
    if (file_) return fail(Error::message("unexpected argument " + shown_argument(arg)));
    Expected<std::string> checked = check_file_argument(to_valid_utf8(arg), env_);
    if (!checked) return fail(Error::wrap("<file>: ", checked.error()));
    file_ = std::move(*checked);
    return {};
  }

  Status long_flag(std::string_view text) {
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = text.substr(eq + 1);
    if (name == "help") return help_flag(attached);
    if (name == "url") return url_flag(attached);
    return fail(Error::message(unknown_flag("--" + std::string(name))));
  }

  // -hu X is -h followed by -u X; the URL flag takes the rest of the cluster.
  Status short_cluster(std::string_view cluster) {
    while (!cluster.empty()) {
      const char flag = cluster.front();
      const std::string_view rest = cluster.substr(1);
      if (flag == 'h') {
        help_ = true;
        cluster = rest;
      } else if (flag == 'u') {
        return url_flag(rest.empty() ? std::nullopt : std::optional<std::string_view>(rest));
      } else {
        return fail(Error::message(unknown_flag(std::string("-") + flag)));
      }
    }
    return {};
  }

  Status help_flag(std::optional<std::string_view> attached) {
    help_ = true;  // whatever the word says: --help=false shows the help too
    if (!attached) return {};
    std::string word = lower_case(to_valid_utf8(*attached));
    for (std::string_view accepted : {"true", "1", "yes", "false", "0", "no"}) {
      if (word == accepted) return {};
    }
    return fail(Error::wrap("--help: ",
                            Error::message("bool value must be true, 1, yes, false, 0 or no but got " +
                                           quote(without_url_secrets(word)))));
  }

  // `attached` is a view into the argument being read (args_[next_ - 1]).
  Status url_flag(std::optional<std::string_view> attached) {
    if (attached) {
      const std::string& arg = args_[next_ - 1];
      url_values_.push_back({next_ - 1, static_cast<std::size_t>(attached->data() - arg.data())});
      url_ = to_valid_utf8(*attached);
      return {};
    }
    if (next_ == args_.size()) {
      return fail(Error::wrap("--url: ", Error::message("expected string value but got \"EOL\" (<EOL>)")));
    }
    const std::string& value = args_[next_];
    if (value.empty() || value == "-" || !value.starts_with('-')) {
      url_values_.push_back({next_, 0});
      url_ = to_valid_utf8(value);
      ++next_;
      return {};
    }
    const char* kind = value.starts_with("--") ? "long flag" : "short flag";
    const std::string shown = quote(without_url_secrets(value));
    return fail(Error::wrap("--url: ", Error::message("expected string value but got " + shown + " (" + kind +
                                                      "); perhaps try --url=" + shown + "?")));
  }

  std::span<const std::string> args_;
  const Environment& env_;
  std::size_t next_ = 0;
  bool help_ = false;
  std::optional<std::string> file_;
  std::string url_;
  std::vector<ArgumentTail> url_values_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Environment Environment::of_process() {
  Environment env;
  env.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.working_directory = [variable = env.variable] { return resolve_working_directory(variable("PWD")); };
  env.passwd_home = []() -> std::optional<std::string> {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
      if (rc == ERANGE) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr) return std::nullopt;
      return std::string(found->pw_dir != nullptr ? found->pw_dir : "");
    }
  };
  env.terminal_width = []() -> std::int64_t {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  };
  return env;
}

ParseOutcome parse_arguments(std::span<const std::string> argv, const Environment& env,
                             std::vector<ArgumentTail>* url_values) {
  Parser parser(argv.empty() ? argv : argv.subspan(1), env);
  Status read = parser.read();
  if (url_values != nullptr) {
    url_values->clear();
    for (const ArgumentTail& tail : parser.url_values()) url_values->push_back({tail.index + 1, tail.offset});
  }
  if (!read) return ParseFailure{read.error().text()};
  if (parser.help()) {
    return HelpRequested{help_text(program_name(argv), text_width(env.variable("COLUMNS"), env.terminal_width()))};
  }
  if (!parser.file()) return ParseFailure{"expected " + quote("<file>")};
  return cli{.File = *parser.file(), .URL = parser.url()};
}

std::string program_name(std::span<const std::string> argv) {
  // A process may be started with no argument vector at all; it then has no
  // name of its own, and messages use the program's usual one.
  if (argv.empty()) return "fendrelupload";
  // The name of the file the program was started from: whoever named it,
  // it must not steer the terminal in every line that begins with it.
  return visible_text(base_name(argv[0]));
}

std::string error_line(std::string_view program, std::string_view message) {
  const std::string prefix = std::string(program) + ": error: ";
  const std::string indent(prefix.size(), ' ');
  std::string out = prefix;
  for (std::size_t at = 0;;) {
    const std::size_t newline = message.find('\n', at);
    out.append(message.substr(at, newline - at));
    out += '\n';
    if (newline == std::string_view::npos) break;
    out += indent;
    at = newline + 1;
  }
  return out;
}

void parse_command_line(int argc, char** argv, cli& out) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  std::vector<ArgumentTail> url_values;
  ParseOutcome outcome = parse_arguments(args, Environment::of_process(), &url_values);
  if (auto* parsed = std::get_if<cli>(&outcome)) {
    out = std::move(*parsed);
    // The URL's SAS grants write access to the container; while the upload
    // runs, any local user could read it from /proc/PID/cmdline. The kernel
    // shows the argument vector's memory as it is now, so blank the values
    // in place (as curl does with credentials); the parsed copy lives on.
    for (const ArgumentTail& tail : url_values) {
      char* arg = argv[tail.index];
      std::memset(arg + tail.offset, ' ', std::strlen(arg) - tail.offset);
    }
    return;
  }
  const std::string program = program_name(args);
  if (auto* help = std::get_if<HelpRequested>(&outcome)) {
    // Standard output whose reader has gone is a failed write like any
    // other, reported below, not a silent death by SIGPIPE. The process
    // ends right after, so nothing else sees the changed disposition.
    std::signal(SIGPIPE, SIG_IGN);
    if (write_all(STDOUT_FILENO, help->text)) std::exit(0);
    write_all(STDERR_FILENO, error_line(program, os_error("write", "/dev/stdout", errno).text()));
    std::exit(1);
  }
  write_all(STDERR_FILENO, error_line(program, std::get<ParseFailure>(outcome).message));
  std::exit(1);
}

}  // namespace fendrel
