// What the tests count as text that could steer a terminal.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace fendrel::test {

// Whether `text` holds a byte that steers a terminal: a C0 control other than
// tab, line feed and the carriage return of a CRLF, DEL, or a C1 control
// (as UTF-8 or as a lone byte).
inline bool steers_terminal(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool crlf = b == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((b < 0x20 && b != '\t' && b != '\n' && !crlf) || b == 0x7f) return true;
    // A UTF-8 sequence: C1 controls are U+0080..U+009F; outside a sequence
    // a byte 0x80..0x9F is one too.
    const std::size_t n = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
    bool valid = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      if (b >= 0x80 && b <= 0x9f) return true;
      i += 1;
      continue;
    }
    if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    i += n;
  }
  return false;
}

// Whether `text` holds, as UTF-8, a character that reorders or hides what a
// line shows: the bidirectional embeddings, overrides, isolates and marks
// (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F, U+061C), the zero-width
// characters (U+200B..U+200D, U+2060, U+FEFF) or the line and paragraph
// separators (U+2028, U+2029).
inline bool hides_text(std::string_view text) {
  static constexpr std::array<std::string_view, 19> kHiding = {
      "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
      "\xE2\x81\xA8", "\xE2\x81\xA9", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xD8\x9C",     "\xE2\x80\x8B", "\xE2\x80\x8C",
      "\xE2\x80\x8D", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view c : kHiding) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace fendrel::test
