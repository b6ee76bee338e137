// The command line: one file argument, the hidden --url flag and --help.
#pragma once

#include <string>

namespace fendrel {

// The command-line model, filled by parse_command_line().
struct cli {
  std::string File;  // absolute path of an existing non-directory, or exactly "-"
  std::string URL;   // the --url value; empty when not given
};

// Parses argv into `out`. Returns only on success; after the help text it
// ends the process with status 0, after an error line with status 1.
void parse_command_line(int argc, char** argv, cli& out);

}  // namespace fendrel
