// The help text's layout for each text width, and where the width comes from.
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>

#include "expected_help.h"

namespace fendrel {
namespace {

using test::kHelpHead;
using test::kHelpRowOneLine;
using test::kHelpRowThreeLines;
using test::kHelpRowTwoLines;

// The width is signed because zero and negative widths are valid input and have expected layouts
// of their own.
struct WidthCase {
  std::int64_t width;
  std::string flag_row;
};

class HelpLayoutTest : public ::testing::TestWithParam<WidthCase> {};

// The whole text is compared, so the head must stay the same at each width in the table while the
// flag row changes.
TEST_P(HelpLayoutTest, WrapsDescription) {
  EXPECT_EQ(help_text("fendrelupload", GetParam().width), kHelpHead + GetParam().flag_row);
}

// The expected rows match wrapping the description at width minus 14. The full description has 28
// characters, so 42 keeps one line and 41 breaks it; "Show context-sensitive" has 22, so 36 gives
// two lines and 35 three. At 14 the column is 0, which counts as 80, and below that it is
// negative, which means no breaks. INT64_MIN must give one line too, though subtracting from it
// would overflow.
INSTANTIATE_TEST_SUITE_P(Widths, HelpLayoutTest,
                         ::testing::Values(WidthCase{80, kHelpRowOneLine}, WidthCase{42, kHelpRowOneLine},
                                           WidthCase{41, kHelpRowTwoLines}, WidthCase{40, kHelpRowTwoLines},
                                           WidthCase{36, kHelpRowTwoLines}, WidthCase{35, kHelpRowThreeLines},
                                           WidthCase{20, kHelpRowThreeLines}, WidthCase{15, kHelpRowThreeLines},
                                           WidthCase{14, kHelpRowOneLine}, WidthCase{13, kHelpRowOneLine},
                                           WidthCase{0, kHelpRowOneLine}, WidthCase{-5, kHelpRowOneLine},
                                           WidthCase{INT64_MIN, kHelpRowOneLine},
                                           WidthCase{INT64_MAX, kHelpRowOneLine}));

TEST(HelpTextTest, UsageNamesProgram) {
  EXPECT_TRUE(help_text("up", 80).starts_with("Usage: up <file>\n\nArguments:\n"));
}

// An expected list without entries means no lines at all, not one blank line.
struct WrapCase {
  std::string text;
  std::int64_t column;
  std::vector<std::string> lines;
};

class WrapWordsTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapWordsTest, Greedy) { EXPECT_EQ(wrap_words(GetParam().text, GetParam().column), GetParam().lines); }

// A line may fill its column exactly: "aa bb" fits in 5 but not in 4. Runs of blanks, tabs and
// newlines separate words and are not kept, and a word longer than the column gets a line to
// itself uncut. For column 0, 50 + 1 + 29 makes 80 and fits, while 30 in place of 29 makes 81 and
// breaks.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapWordsTest,
    ::testing::Values(
        WrapCase{"", 10, {}}, WrapCase{"aa bb cc", 5, {"aa bb", "cc"}}, WrapCase{"aa bb cc", 4, {"aa", "bb", "cc"}},
        WrapCase{"  aa \t\n bb  ", 80, {"aa bb"}}, WrapCase{"a verylongword b", 3, {"a", "verylongword", "b"}},
        // 0 counts as 80 columns; negative never breaks.
        WrapCase{
            std::string(50, 'x') + " " + std::string(29, 'y'), 0, {std::string(50, 'x') + " " + std::string(29, 'y')}},
        WrapCase{std::string(50, 'x') + " " + std::string(30, 'y'), 0, {std::string(50, 'x'), std::string(30, 'y')}},
        WrapCase{"aa bb cc", -1, {"aa bb cc"}}));

struct TextWidthCase {
  // nullopt stands for a variable that is not set, as opposed to one set to unusable text.
  std::optional<std::string> columns;
  std::int64_t terminal;
  std::int64_t width;
};

class TextWidthTest : public ::testing::TestWithParam<TextWidthCase> {};

TEST_P(TextWidthTest, Source) { EXPECT_EQ(text_width(GetParam().columns, GetParam().terminal), GetParam().width); }

// COLUMNS wins when the whole string is a signed decimal that fits 64 bits, even if it is zero or
// negative. Otherwise the terminal width is used, and 80 when that is 0. For example
// 9223372036854775808 is one above INT64_MAX, so the terminal's 100 is taken; blanks around the
// digits, underscores and a hex prefix also disqualify the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextWidthTest,
    ::testing::Values(TextWidthCase{"40", 100, 40}, TextWidthCase{"+40", 0, 40}, TextWidthCase{"0", 100, 0},
                      TextWidthCase{"-5", 100, -5}, TextWidthCase{"-0", 100, 0}, TextWidthCase{"007", 0, 7},
                      TextWidthCase{"9223372036854775807", 0, INT64_MAX},
                      TextWidthCase{"-9223372036854775808", 0, INT64_MIN},
                      TextWidthCase{"9223372036854775808", 100, 100}, TextWidthCase{"abc", 100, 100},
                      TextWidthCase{"abc", 0, 80}, TextWidthCase{"", 100, 100}, TextWidthCase{" 40", 0, 80},
                      TextWidthCase{"40 ", 0, 80}, TextWidthCase{"4_0", 0, 80}, TextWidthCase{"+", 0, 80},
                      TextWidthCase{"-", 0, 80}, TextWidthCase{"+-4", 0, 80}, TextWidthCase{"0x20", 0, 80},
                      TextWidthCase{std::nullopt, 57, 57}, TextWidthCase{std::nullopt, 0, 80}));

}  // namespace
}  // namespace fendrel
