// What an error line says of a flag that matches none: the flag, and the
// known flags it may have been a misspelling of.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel {

// Every long and short form, the hidden --url included, in the order in
// which suggestions are offered.
inline constexpr std::array<std::string_view, 4> kFlagCandidates = {"--help", "-h", "--url", "-u"};

// The Levenshtein distance between `a` and `b` counted in characters (code
// points; each byte outside valid UTF-8 counts as one U+FFFD): the fewest
// insertions, deletions and substitutions that turn one into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The flag candidates, in their order, that begin with `flag` or lie fewer
// than three edits from it.
std::vector<std::string_view> suggested_flags(std::string_view flag);

// "unknown flag FLAG", FLAG shown as shown_argument() shows it, followed by
// ", did you mean \"C\"?" for one suggestion, ", did you mean one of \"C1\",
// \"C2\"?" for several, nothing for none (the candidates in quoted form).
std::string unknown_flag_message(std::string_view flag);

}  // namespace fendrel
