// Letter case of ASCII text, for names that protocols compare without case
// (header fields, schemes, host names, tokens). Only the 26 letters A-Z and
// a-z have a case here: every other byte, a byte from 0x80 up included, is
// itself, whatever the locale. Plain functions, used on any thread.
#pragma once

#include <string>
#include <string_view>

namespace fendrel {

// `c` with A-Z made a-z; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z made a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` have the same length and agree byte for byte once
// A-Z are made a-z ("Content-Length" and "content-LENGTH" agree; "é" and
// "É" do not).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace fendrel
