// The command-line parser: reads the arguments from left to right, each as
// "--", a positional argument, a long flag or a cluster of short flags, and
// stops at the first fault. For the real process it then hands the model
// back, or writes the help text or the error line and ends the process.
// Beside it: the answer to an unknown flag (flag_suggestions.*), the file
// check (paths.*), how an echoed argument shows (shown_argument.*) and the
// process's environment (environment.*).
#include "cli/cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/flag_suggestions.h"
#include "cli/help.h"
#include "cli/paths.h"
#include "cli/shown_argument.h"
#include "common/error.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "common/write_all.h"

namespace fendrel {
namespace {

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
    // Shown as typed, unless it holds a URL with a query or user information
    // (a container URL typed after the file): its query values and password
    // then show as REDACTED, since an exact echo would print the secret.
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
    return fail(Error::message(unknown_flag_message("--" + std::string(name))));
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
        return fail(Error::message(unknown_flag_message(std::string("-") + flag)));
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
    return fail(Error::wrap("--help: ", Error::message("bool value must be true, 1, yes, false, 0 or no but got " +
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

}  // namespace

ParseOutcome parse_arguments(std::span<const std::string> argv, const Environment& env,
                             std::vector<ArgumentTail>* url_values) {
  Parser parser(argv.empty() ? argv : argv.subspan(1), env);
  Status read = parser.read();
  if (url_values != nullptr) {
    url_values->clear();
    for (const ArgumentTail& tail : parser.url_values()) url_values->push_back({tail.index + 1, tail.offset});
  }
  if (!read) return fail(read.error());
  if (parser.help()) {
    return HelpRequested{help_text(program_name(argv), text_width(env.variable("COLUMNS"), env.terminal_width()))};
  }
  if (!parser.file()) return fail(Error::message("expected " + quote("<file>")));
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
  if (!outcome) {
    (void)write_all(STDERR_FILENO, error_line(program_name(args), outcome.error().text()), "/dev/stderr");
    std::exit(1);
  }
  if (auto* parsed = std::get_if<cli>(&*outcome)) {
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
  // Standard output whose reader has gone is a failed write like any other,
  // reported below, not a silent death by SIGPIPE. The process ends right
  // after, so nothing else sees the changed disposition.
  std::signal(SIGPIPE, SIG_IGN);
  const Status written = write_all(STDOUT_FILENO, std::get<HelpRequested>(*outcome).text, "/dev/stdout");
  if (written) std::exit(0);
  // Standard error is the last place to tell of a failure: one of its own
  // goes unreported.
  (void)write_all(STDERR_FILENO, error_line(program_name(args), written.error().text()), "/dev/stderr");
  std::exit(1);
}

}  // namespace fendrel
