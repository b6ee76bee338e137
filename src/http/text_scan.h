// Small readers for fixed-format texts (dates, fixed-width numbers): each
// reads at `pos` and moves it past what it read. Used on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace fendrel::http {

// Reads exactly `width` digits (or 1 to `width` when !fixed) from `s` at `pos`.
inline std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t width, bool fixed) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < width && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  std::size_t n = pos - start;
  if (n == 0 || (fixed && n != width)) return std::nullopt;
  return value;
}

// Moves past `lit` when `s` has it at `pos`.
inline bool expect(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

}  // namespace fendrel::http
