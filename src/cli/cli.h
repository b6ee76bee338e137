// The command line: one file argument, the hidden --url flag and --help.
//
// parse_arguments() is the whole parser as a function of the argument vector
// and an Environment; parse_command_line() runs it on the real process and
// prints its outcome.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/environment.h"
#include "common/error.h"

namespace fendrel {

// The command-line model, filled by parse_command_line().
struct cli {
  std::string File;  // absolute path of an existing non-directory, or exactly "-"
  std::string URL;   // the --url value; empty when not given
};

// The help text was asked for; `text` is the whole of it.
struct HelpRequested {
  std::string text;
};

// What reading the arguments gives: the filled model or the help text; an
// error when they hold a fault, whose text is the error line's message
// without the "PROG: error: " prefix.
using ParseOutcome = Expected<std::variant<cli, HelpRequested>>;

// The end of one argument: argument `index` of the vector (the program path
// is 0) from byte `offset` on.
struct ArgumentTail {
  std::size_t index = 0;
  std::size_t offset = 0;
  bool operator==(const ArgumentTail&) const = default;
};

// Reads `argv` (program path first, if any) the way the program does: flags,
// the file check of the file argument, the help text. Stops at the first
// failure. With `url_values`, also tells where each value that the URL flag
// read lies in `argv` (every one, not only the last that counts).
ParseOutcome parse_arguments(std::span<const std::string> argv, const Environment& env,
                             std::vector<ArgumentTail>* url_values = nullptr);

// The last element of the program path: trailing slashes dropped, "" gives
// "." and a path of slashes only gives "/"; control, invisible and
// bidirectional characters in it, line feeds included, as visible_text()
// (common/quote.h) shows them. With no program path at all (an empty
// argument vector) the name is "fendrelupload".
std::string program_name(std::span<const std::string> argv);

// "PROG: error: MESSAGE\n"; each further line of `message` is indented by as
// many spaces as the prefix has bytes.
std::string error_line(std::string_view program, std::string_view message);

// Parses argv into `out`. Returns only on success, and then has overwritten
// every value of the URL flag in `argv` with spaces, so that the process's
// command line (/proc/PID/cmdline, ps) no longer shows the SAS. After the help
// text it ends the process with status 0, after an error line with status 1.
void parse_command_line(int argc, char** argv, cli& out);

}  // namespace fendrel
