#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace fendrel {
namespace {

TEST(Ascii, CaseOfLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"AZ@[`{", "az@[`{", true},
      // "@" and "`", "[" and "{" differ by the case bit but are no letters.
      {"@[", "`{", false},
      {"gzip", "gzip ", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: UTF-8 has no case here
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii_lower(c.a) == ascii_lower(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ascii_lower("X-Request-ID \xC3\x89@[`{"), "x-request-id \xC3\x89@[`{");
}

TEST(Ascii, LettersAndDigitsOnly) {
  struct Case {
    char c;
    bool letter, digit;
  };
  const Case cases[] = {
      {'a', true, false},
      {'z', true, false},
      {'A', true, false},
      {'Z', true, false},
      {'0', false, true},
      {'9', false, true},
      // The bytes next to the ranges, a space, a NUL and bytes from 0x80 up.
      {'@', false, false},
      {'[', false, false},
      {'`', false, false},
      {'{', false, false},
      {'/', false, false},
      {':', false, false},
      {' ', false, false},
      {'\0', false, false},
      {'\xC3', false, false},
      {'\xFF', false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ascii_letter(c.c), c.letter) << static_cast<int>(c.c);
    EXPECT_EQ(is_ascii_digit(c.c), c.digit) << static_cast<int>(c.c);
    EXPECT_EQ(is_ascii_letter_or_digit(c.c), c.letter || c.digit) << static_cast<int>(c.c);
  }
}

}  // namespace
}  // namespace fendrel
