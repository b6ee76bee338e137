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

}  // namespace
}  // namespace fendrel
