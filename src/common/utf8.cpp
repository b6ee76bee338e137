/*
 * Decodes through utf8proc one character at a time; lower_case goes through code_points, which
 * steps by the length decode_utf8 reports, at least 1 even for a bad byte, so the loop always
 * advances.
 */
#include "common/utf8.h"

#include <utf8proc.h>

namespace fendrel {

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = -1;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
  const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  // The cast keeps byte 0xE9 at 0xE9 where char is signed.
  if (n <= 0 || cp < 0) return {.code_point = static_cast<unsigned char>(text[at]), .length = 1, .valid = false};
  return {.code_point = static_cast<char32_t>(cp), .length = static_cast<std::size_t>(n), .valid = true};
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8(text, at);
    out.push_back(c.valid ? c.code_point : U'\uFFFD');
    at += c.length;
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // Only a first guess: a bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (char32_t cp : code_points(text)) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace fendrel
