#include "cli/help.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>

namespace fendrel {
namespace {

struct Row {
  std::string_view left;
  std::string_view description;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void append_trimmed(std::string& out, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line;
  out += '\n';
}

// Two spaces, the left entry padded to `left_width`, four spaces, the
// description wrapped to `width` less the left column and its gap;
// continuation lines are aligned under the description's first line.
void append_section(std::string& out, std::string_view heading, std::initializer_list<Row> rows, std::int64_t width) {
  std::size_t left_width = 0;
  for (const Row& row : rows) left_width = std::max(left_width, row.left.size());
  const std::size_t indent = 2 + left_width + 4;
  // The description column leaves out the two leading spaces, so a full line
  // runs two columns past `width`. Saturating: an extreme COLUMNS must not
  // overflow.
  const auto taken = static_cast<std::int64_t>(left_width + 4);
  const std::int64_t column = width < std::numeric_limits<std::int64_t>::min() + taken ? -1 : width - taken;
  out += heading;
  out += '\n';
  for (const Row& row : rows) {
    std::vector<std::string> lines = wrap_words(row.description, column);
    std::string first = "  " + std::string(row.left) + std::string(left_width - row.left.size() + 4, ' ');
    if (!lines.empty()) first += lines[0];
    append_trimmed(out, std::move(first));
    for (std::size_t i = 1; i < lines.size(); ++i) append_trimmed(out, std::string(indent, ' ') + lines[i]);
  }
}

}  // namespace

std::int64_t text_width(const std::optional<std::string>& columns, std::int64_t terminal_width) {
  if (columns && !columns->empty()) {
    std::string_view text = *columns;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    bool digits_only = !text.empty();
    for (char c : text) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) {
      // Parsed with its sign so that the most negative value fits.
      std::string signed_text(negative ? "-" : "");
      signed_text.append(text);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
      if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return value;
    }
  }
  if (terminal_width != 0) return terminal_width;
  return 80;
}

std::vector<std::string> wrap_words(std::string_view text, std::int64_t column) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  if (column == 0) column = 80;

  std::vector<std::string> lines;
  for (std::string& word : words) {
    if (!lines.empty() && (column < 0 || static_cast<std::int64_t>(lines.back().size() + 1 + word.size()) <= column)) {
      lines.back() += ' ';
      lines.back() += word;
    } else {
      lines.push_back(std::move(word));
    }
  }
  return lines;
}

std::string help_text(std::string_view program, std::int64_t width) {
  std::string out = "Usage: " + std::string(program) + " <file>\n\n";
  append_section(out, "Arguments:", {{"<file>", ""}}, width);
  out += '\n';
  // The --url flag is deliberately not listed.
  append_section(out, "Flags:", {{"-h, --help", "Show context-sensitive help."}}, width);
  return out;
}

}  // namespace fendrel
