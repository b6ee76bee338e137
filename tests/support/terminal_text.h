// What the tests count as text that could steer a terminal.
#pragma once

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
    const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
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

}  // namespace fendrel::test
