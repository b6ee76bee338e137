// The one UTF-8 decoder, seen through the code points it gives, and the
// lower case made from them.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendrel {
namespace {

struct CodePointsCase {
  std::string name;
  std::string text;
  std::vector<char32_t> code_points;  // U+FFFD for each byte outside valid UTF-8
};

class CodePointsTest : public ::testing::TestWithParam<CodePointsCase> {};

TEST_P(CodePointsTest, OnePerCharacter) { EXPECT_EQ(code_points(GetParam().text), GetParam().code_points); }

// The payload bits of a sequence are joined: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC. When a
// sequence is invalid, decoding moves on by one byte only, so F4 90 80 80, which would be
// 0x110000, yields four replacements, and the "." after a truncated sequence is not swallowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodePointsTest,
    ::testing::Values(CodePointsCase{"Empty", "", {}}, CodePointsCase{"Ascii", "-h", {U'-', U'h'}},
                      CodePointsCase{
                          "TwoThreeAndFourBytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xe9, 0x20ac, 0x1f600}},
                      CodePointsCase{"ReplacementCharacterItself", "\xEF\xBF\xBD", {0xfffd}},
                      CodePointsCase{"EachInvalidByteOnce", "a\xff\xfe.", {U'a', 0xfffd, 0xfffd, U'.'}},
                      CodePointsCase{"TruncatedSequence", "\xE2\x82.", {0xfffd, 0xfffd, U'.'}},
                      CodePointsCase{"LoneContinuationByte", "\x80", {0xfffd}},
                      CodePointsCase{"Overlong", "\xC0\xAF", {0xfffd, 0xfffd}},
                      CodePointsCase{"Surrogate", "\xED\xA0\x80", {0xfffd, 0xfffd, 0xfffd}},
                      CodePointsCase{"AboveUnicode", "\xF4\x90\x80\x80", {0xfffd, 0xfffd, 0xfffd, 0xfffd}}),
    [](const auto& param_info) { return param_info.param.name; });

// code_points() gives U+FFFD in both situations, so only `valid` separates them. For an invalid
// byte, `code_point` holds the raw byte, here 0xFF, which must not be taken for U+00FF; a length
// of 1 lets a loop step past it. The second argument is a byte offset: 1 skips the "a".
TEST(DecodeUtf8Test, TellsAnInvalidByteFromTheReplacementCharacter) {
  const Utf8Char invalid = decode_utf8("\xff", 0);
  EXPECT_FALSE(invalid.valid);
  EXPECT_EQ(invalid.length, 1u);
  EXPECT_EQ(invalid.code_point, 0xffu);
  const Utf8Char replacement = decode_utf8("a\xEF\xBF\xBD", 1);
  EXPECT_TRUE(replacement.valid);
  EXPECT_EQ(replacement.length, 3u);
  EXPECT_EQ(replacement.code_point, 0xfffdu);
}

struct LowerCaseCase {
  std::string name;
  std::string text;
  std::string lower;
};

class LowerCaseTest : public ::testing::TestWithParam<LowerCaseCase> {};

TEST_P(LowerCaseTest, Simple) { EXPECT_EQ(lower_case(GetParam().text), GetParam().lower); }

// The result can be shorter or longer than the input: the three bytes of U+212A become one, and
// the single invalid byte FF becomes the three of U+FFFD. Offsets into the original text therefore
// do not carry over to the lower-cased one.
INSTANTIATE_TEST_SUITE_P(Cases, LowerCaseTest,
                         ::testing::Values(LowerCaseCase{"Ascii", "MayBe-1", "maybe-1"},
                                           LowerCaseCase{"NonAscii", "\xC3\x89T\xC3\x89 \xCE\xA3",
                                                         "\xC3\xA9t\xC3\xA9 \xCF\x83"},
                                           // The Kelvin sign lower-cases to a plain k.
                                           LowerCaseCase{"ChangesEncodedLength", "\xE2\x84\xAA", "k"},
                                           LowerCaseCase{"InvalidByteReplaced", "A\xff", "a\xEF\xBF\xBD"}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel
