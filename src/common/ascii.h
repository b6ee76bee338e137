// ASCII letters and digits, and letter case of ASCII text, for names that
// protocols spell and compare without case (header fields, schemes, host
// names, tokens). Only the 26 letters A-Z and a-z are letters and have a case
// here, and only 0-9 are digits: every other byte, a byte from 0x80 up
// included, is neither and is itself, whatever the locale. Plain functions,
// used on any thread.
#pragma once

#include <string>
#include <string_view>

namespace fendrel {

// True for A-Z and a-z.
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for 0-9.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for A-Z, a-z and 0-9.
constexpr bool is_ascii_letter_or_digit(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// `c` with A-Z made a-z; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z made a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` have the same length and agree byte for byte once
// A-Z are made a-z ("Content-Length" and "content-LENGTH" agree; "é" and
// "É" do not).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace fendrel
