// The help text as the user sees it, by width: the fixed head, then the flag
// row laid out on one, two or three lines.
#pragma once

#include <string>

namespace fendrel::test {

inline const std::string kHelpHead =
    "Usage: fendrelupload <file>\n"
    "\n"
    "Arguments:\n"
    "  <file>\n"
    "\n"
    "Flags:\n";
inline const std::string kHelpRowOneLine = "  -h, --help    Show context-sensitive help.\n";
inline const std::string kHelpRowTwoLines = "  -h, --help    Show context-sensitive\n                help.\n";
inline const std::string kHelpRowThreeLines =
    "  -h, --help    Show\n                context-sensitive\n                help.\n";

}  // namespace fendrel::test
