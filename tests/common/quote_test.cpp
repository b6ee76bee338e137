/*
 * Pins down, case by case, how text of unknown content is made fit to show or pass on. Four
 * functions are covered, each by a table of named inputs and exact outputs run through one
 * parameterized test. `quote` escapes the most and adds the quotes, `visible_text` uses the same
 * escapes for controls and invalid bytes but leaves quotes and backslashes alone, and
 * `with_visible_controls` also keeps ordinary line layout and high invalid bytes. `to_valid_utf8`
 * escapes nothing and substitutes U+FFFD. A change to an escape shared by the first three shows up
 * in several tables at once.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace fendrel {
namespace {

// `name` becomes the suffix of the test's name through the generator at the end of the table, so
// it has to be unique within its table and made of letters, digits and underscores, as GoogleTest
// demands.
struct QuoteCase {
  std::string name;
  std::string text;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotedForm) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(QuoteCase{"Empty", "", R"("")"}, QuoteCase{"PlainAsciiAndSpace", "a b/c.txt", R"("a b/c.txt")"},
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
                      QuoteCase{"InvalidBytesAsHex",
                                "a\xff\xfe"
                                "b",
                                R"("a\xff\xfeb")"},
                      QuoteCase{"TruncatedSequence", "\xE2\x82", R"("\xe2\x82")"},
                      QuoteCase{"LoneContinuationByte", "\x80", R"("\x80")"},
                      QuoteCase{"OverlongEncoding", "\xC0\xAF", R"("\xc0\xaf")"},
                      QuoteCase{"SurrogateEncoding", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
                      QuoteCase{"AboveUnicodeRange", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}),
    [](const auto& param_info) { return param_info.param.name; });

struct VisibleControlsCase {
  std::string name;
  std::string text;
  std::string shown;
};

class VisibleControlsTest : public ::testing::TestWithParam<VisibleControlsCase> {};

// The expected text is compared byte for byte, so a case also fails when something harmless is
// escaped without need.
TEST_P(VisibleControlsTest, NothingReachesTheTerminalThatSteersIt) {
  EXPECT_EQ(with_visible_controls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleControlsTest,
    ::testing::Values(
        // Whatever does not steer a terminal stands byte for byte: no quotes,
        // no doubled backslash, invalid bytes above 0x9F left alone.
        VisibleControlsCase{"PlainTextUnchanged", "a \\ \"b\"\t\n{\n  \"k\": 1\n}", "a \\ \"b\"\t\n{\n  \"k\": 1\n}"},
        VisibleControlsCase{"NonAsciiUnchanged", "\xE2\x82\xAC r\xC3\xA9sum\xC3\xA9 \xC2\xA0 \xF0\x9F\x98\x80",
                            "\xE2\x82\xAC r\xC3\xA9sum\xC3\xA9 \xC2\xA0 \xF0\x9F\x98\x80"},
        VisibleControlsCase{"InvalidHighBytesUnchanged", "a\xff\xfe\xC3", "a\xff\xfe\xC3"},
        VisibleControlsCase{"CrLfLineEndsUnchanged", "<html>\r\n</html>\r\n", "<html>\r\n</html>\r\n"},
        VisibleControlsCase{"EscapeSequenceClearingTheScreen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
        VisibleControlsCase{"OscWindowTitle", "\x1b]0;pwned\x07", R"(\x1b]0;pwned\a)"},
        VisibleControlsCase{"CarriageReturnOverwritingTheLine", "Bad\rUpload complete", R"(Bad\rUpload complete)"},
        VisibleControlsCase{"CarriageReturnAtTheEnd", "x\r", R"(x\r)"},
        VisibleControlsCase{"OtherC0AndDelete", std::string("\0\b\v\f\x7f", 5), R"(\x00\b\v\f\x7f)"},
        VisibleControlsCase{"C1ControlsAsUtf8",
                            "a\xC2\x9B"
                            "2Jb\xC2\x9D"
                            "0;t\xC2\x85\xC2\x80\xC2\x9F",
                            R"(a\u009b2Jb\u009d0;t\u0085\u0080\u009f)"},
        VisibleControlsCase{"LoneC1Bytes",
                            "\x9b"
                            "2J\x80\x9f",
                            R"(\x9b2J\x80\x9f)"},
        VisibleControlsCase{"C1ByteAfterATruncatedSequence", "\xE2\x9b", "\xE2\\x9b"},
        // What reorders or hides text without being a control: "exe.jpg"
        // written with U+202E reads "gpj.exe" backwards.
        VisibleControlsCase{"BidiOverrideAndEmbeddings",
                            "a\xE2\x80\xAE"
                            "gpj.exe \xE2\x80\xAA\xE2\x80\xAD\xE2\x80\xAC",
                            R"(a\u202egpj.exe \u202a\u202d\u202c)"},
        VisibleControlsCase{"BidiIsolates", "\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9",
                            R"(\u2066x\u2067y\u2068z\u2069)"},
        VisibleControlsCase{"DirectionMarks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", R"(\u200e\u200f\u061c)"},
        VisibleControlsCase{"ZeroWidthCharacters",
                            "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF"
                            "b",
                            R"(a\u200b\u200c\u200d\u2060\ufeffb)"},
        VisibleControlsCase{"LineAndParagraphSeparators",
                            "a\xE2\x80\xA8"
                            "b\xE2\x80\xA9",
                            R"(a\u2028b\u2029)"},
        VisibleControlsCase{"OtherFormatCharacters", "\xC2\xAD\xF3\xA0\x80\x81", R"(\u00ad\U000e0001)"},
        VisibleControlsCase{"PrivateUseAndUnassigned", "\xEE\x80\x80\xF3\xB0\x80\x80\xEF\xBF\xBE\xF0\xAF\xBF\xBF",
                            R"(\ue000\U000f0000\ufffe\U0002ffff)"}),
    [](const auto& param_info) { return param_info.param.name; });

// `line_feed` decides about "\n" alone; the other controls are escaped under either value.
struct VisibleTextCase {
  std::string name;
  std::string text;
  LineFeed line_feed;
  std::string shown;
};

class VisibleTextTest : public ::testing::TestWithParam<VisibleTextCase> {};

TEST_P(VisibleTextTest, TheQuotedFormsEscapesWithoutTheQuotes) {
  EXPECT_EQ(visible_text(GetParam().text, GetParam().line_feed), GetParam().shown);
}

// Unlike with_visible_controls, this turns a tab into `\t` and the invalid byte FF into `\xff`.
// With kKept, "a\nb\r" keeps its line feed but still shows the carriage return as `\r`. Because
// backslashes are not doubled, the result cannot be turned back: a real line feed and a backslash
// followed by n look the same once escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleTextTest,
    ::testing::Values(VisibleTextCase{"PlainPathUnchanged", "/srv/in/r\xC3\xA9sum\xC3\xA9 \"1\" a\\b.pdf",
                                      LineFeed::kEscaped, "/srv/in/r\xC3\xA9sum\xC3\xA9 \"1\" a\\b.pdf"},
                      VisibleTextCase{"EscapeSequences",
                                      "a\x1b[31mb\x1b]0;title\x07"
                                      "c",
                                      LineFeed::kEscaped, R"(a\x1b[31mb\x1b]0;title\ac)"},
                      VisibleTextCase{"CarriageReturnAndTab", "a\rb\tc", LineFeed::kEscaped, R"(a\rb\tc)"},
                      VisibleTextCase{"LineFeedEscaped", "a\nb", LineFeed::kEscaped, R"(a\nb)"},
                      VisibleTextCase{"LineFeedKept", "a\nb\r", LineFeed::kKept, "a\nb\\r"},
                      VisibleTextCase{"C1AndInvalidBytes",
                                      "\xC2\x9B"
                                      "2J\x9b\xff",
                                      LineFeed::kEscaped, R"(\u009b2J\x9b\xff)"},
                      VisibleTextCase{"BidiAndZeroWidth", "x\xE2\x80\xAEgpj.exe\xE2\x80\x8B", LineFeed::kEscaped,
                                      R"(x\u202egpj.exe\u200b)"}),
    [](const auto& param_info) { return param_info.param.name; });

// `valid` is the whole expected text, in which EF BF BD is U+FFFD, the replacement character.
struct ValidUtf8Case {
  std::string name;
  std::string text;
  std::string valid;
};

class ToValidUtf8Test : public ::testing::TestWithParam<ValidUtf8Case> {};

TEST_P(ToValidUtf8Test, ReplacesEachInvalidByte) { EXPECT_EQ(to_valid_utf8(GetParam().text), GetParam().valid); }

// Each invalid byte grows to three, so the two bytes E2 82 left of a cut sequence become six, and
// the three bytes of an encoded surrogate become nine. The NUL case passes explicit lengths, since
// a plain literal would end at the NUL and test only "a".
INSTANTIATE_TEST_SUITE_P(Cases, ToValidUtf8Test,
                         ::testing::Values(ValidUtf8Case{"ValidUnchanged", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80",
                                                         "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"},
                                           ValidUtf8Case{"OneInvalidByte", "a\xff.txt", "a\xEF\xBF\xBD.txt"},
                                           // Every byte of a run is replaced, not the run as a whole.
                                           ValidUtf8Case{"RunOfInvalidBytes", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           ValidUtf8Case{"TruncatedAtEnd", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           ValidUtf8Case{"SurrogateEncoding", "\xED\xA0\x80",
                                                         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           ValidUtf8Case{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel
