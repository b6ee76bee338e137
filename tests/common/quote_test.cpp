#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace fendrel {
namespace {

struct QuoteCase {
  std::string name;
  std::string text;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotedForm) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"PlainAsciiAndSpace", "a b/c.txt", R"("a b/c.txt")"},
        QuoteCase{"QuoteAndBackslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
        QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControlsAsHex", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"Delete", "\x7f", R"("\x7f")"},
        // Printable non-ASCII stands unchanged: letters, marks, symbols.
        QuoteCase{"PrintableNonAscii", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 e\xCC\x81",
                  "\"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 e\xCC\x81\""},
        QuoteCase{"ReplacementCharacterIsPrintable", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        QuoteCase{"C1ControlAsU", "\xC2\x85", R"("\u0085")"},
        QuoteCase{"NoBreakSpaceAsU", "\xC2\xA0", R"("\u00a0")"},
        QuoteCase{"ZeroWidthSpaceAsU", "\xE2\x80\x8B", R"("\u200b")"},
        QuoteCase{"NoncharacterAsU", "\xEF\xBF\xBE", R"("\ufffe")"},
        QuoteCase{"UnassignedAboveBmpAsBigU", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"InvalidBytesAsHex", "a\xff\xfe" "b", R"("a\xff\xfeb")"},
        QuoteCase{"TruncatedSequence", "\xE2\x82", R"("\xe2\x82")"},
        QuoteCase{"LoneContinuationByte", "\x80", R"("\x80")"},
        QuoteCase{"OverlongEncoding", "\xC0\xAF", R"("\xc0\xaf")"},
        QuoteCase{"SurrogateEncoding", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"AboveUnicodeRange", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}),
    [](const auto& param_info) { return param_info.param.name; });

struct ValidUtf8Case {
  std::string name;
  std::string text;
  std::string valid;
};

class ToValidUtf8Test : public ::testing::TestWithParam<ValidUtf8Case> {};

TEST_P(ToValidUtf8Test, ReplacesEachInvalidByte) { EXPECT_EQ(to_valid_utf8(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ToValidUtf8Test,
    ::testing::Values(
        ValidUtf8Case{"ValidUnchanged", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"},
        ValidUtf8Case{"OneInvalidByte", "a\xff.txt", "a\xEF\xBF\xBD.txt"},
        // Every byte of a run is replaced, not the run as a whole.
        ValidUtf8Case{"RunOfInvalidBytes", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ValidUtf8Case{"TruncatedAtEnd", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        ValidUtf8Case{"SurrogateEncoding", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ValidUtf8Case{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel
