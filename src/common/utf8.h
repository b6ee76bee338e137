// UTF-8 text character by character: the program's one UTF-8 decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel {

// One character of a text: its code point and how many bytes encode it.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  // False for a byte that does not begin a valid UTF-8 sequence (a
  // continuation byte, a truncated, overlong or surrogate sequence, one above
  // U+10FFFF); `length` is then 1 and `code_point` that byte's value.
  bool valid = false;
};

// The character that begins at byte `at` of `text` (`at` < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// The code points of `text`, in order; each byte outside valid UTF-8 counts
// as one U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

// `text` with each character replaced by its Unicode simple lower case, one
// code point for one (U+00C9 gives U+00E9); each byte outside valid UTF-8
// becomes U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace fendrel
