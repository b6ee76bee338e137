/*
 * Compares an unknown flag with the known candidates by prefix and edit distance, and words the
 * error message from those that come near.
 */
#include "cli/flag_suggestions.h"

#include <algorithm>

#include "cli/shown_argument.h"
#include "common/quote.h"
#include "common/utf8.h"

namespace fendrel {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = code_points(a);
  const std::vector<char32_t> y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // One row serves the whole table: row[j] holds the previous row's value until overwritten,
      // and diagonal keeps the one to its left.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string_view> suggested_flags(std::string_view flag) {
  std::vector<std::string_view> near;
  for (std::string_view candidate : kFlagCandidates) {
    // "--h" is three edits from "--help", so only the prefix test finds it; "--hlep" is two
    // substitutions away and passes the distance test.
    if (candidate.starts_with(flag) || edit_distance(flag, candidate) < 3) near.push_back(candidate);
  }
  return near;
}

std::string unknown_flag_message(std::string_view flag) {
  const std::vector<std::string_view> near = suggested_flags(flag);
  std::string message = "unknown flag " + shown_argument(flag);
  if (near.size() == 1) {
    message += ", did you mean " + quote(near[0]) + "?";
  } else if (near.size() > 1) {
    // "-x" ends here: "-h" and "-u" are each one edit away.
    message += ", did you mean one of ";
    for (std::size_t i = 0; i < near.size(); ++i) message += (i > 0 ? ", " : "") + quote(near[i]);
    message += "?";
  }
  return message;
}

}  // namespace fendrel
