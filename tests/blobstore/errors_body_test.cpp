// Reading error response bodies: the error code, the XML error document and
// re-indented JSON, including bodies no service should send.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "blobstore/error_body.h"
#include "blobstore/errors.h"
#include "blobstore/json_body.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

// 2^40 bytes, far more than the bodies in the table need once indented, so a missing result there
// comes from the JSON itself and not from the size bound.
constexpr std::size_t kNoLimit = std::size_t{1} << 40;

// Reserves the final size first, so that the bodies of several megabytes are built without
// repeated copying.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// An empty `code` means that no code is expected; the lookup has no separate result for failure.
struct CodeCase {
  const char* name;
  std::string body;
  std::string code;
};

// The members are tried in the order "error", "odata.error", own "code", and the first one present
// decides even if it yields nothing: {"error":"E","code":"own"} gives "", not "own". Only when the
// JSON gives no code or does not parse is the raw text searched for a <Code> element holding a
// single word. That search ignores case and does not need well-formed XML, so the prefixes of the
// two tags may differ.
TEST(ErrorsBodyCode, FirstSourceThatNamesACodeWins) {
  const CodeCase cases[] = {
      {"error object", R"({"error":{"code":"E1","message":"m"}})", "E1"},
      {"odata.error object", R"({"odata.error":{"code":"E2","message":{"value":"v"}}})", "E2"},
      {"own code", R"({"code":"E3","message":"m"})", "E3"},
      {"error beats own code", R"({"code":"own","error":{"code":"inner"}})", "inner"},
      {"error beats odata.error", R"({"odata.error":{"code":"O"},"error":{"code":"E"}})", "E"},
      {"odata.error beats own code", R"({"odata.error":{"code":"O"},"code":"own"})", "O"},
      {"error not an object gives none", R"({"error":"E","code":"own"})", ""},
      {"error code not a string gives none", R"({"error":{"code":7},"code":"own"})", ""},
      {"error without code does not fall back", R"({"error":{},"odata.error":{"code":"O"}})", ""},
      {"code deeper down does not count", R"({"error":{"inner":{"code":"deep"}}})", ""},
      {"own code not a string", R"({"code":["x"]})", ""},
      {"later duplicate wins", R"({"code":"first","code":"second"})", "second"},
      {"later duplicate error wins", R"({"error":{"code":"A"},"error":{"code":"B"}})", "B"},
      {"array is not an object", R"([{"code":"x"}])", ""},
      {"invalid UTF-8 in another member", "{\"message\":\"\xff\xfe\",\"code\":\"U\"}", "U"},
      {"white space around", " \n{ \"code\" : \"W\" }\n", "W"},
      {"empty JSON code falls back to pattern", R"({"code":"","m":"<Code>P</Code>"})", "P"},
      {"JSON without code falls back to pattern", R"({"message":"<Code>Q</Code>"})", "Q"},
      {"broken JSON uses pattern", R"({"code":"J", <Code>X</Code>)", "X"},
      {"XML element", "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code></Error>",
       "AuthenticationFailed"},
      {"lower case, prefix, white space", "<m:error><m:code>\n  Busy_1 \t</m:code></m:error>", "Busy_1"},
      {"different prefixes", "<a:Code>Mixed</b:code>", "Mixed"},
      {"bar in the class matches too", "<|ode>Bar</|ode>", "Bar"},
      {"first match", "<Code>A</Code><Code>B</Code>", "A"},
      {"two words", "<Code>two words</Code><code>one</code>", "one"},
      {"attributes are not matched", "<Code lang=\"en\">X</Code>", ""},
      {"non-ASCII is not a word character", "<Code>caf\xc3\xa9</Code>", ""},
      {"invalid UTF-8 around", "\xff\xfe<Code>C1</Code>\x80", "C1"},
      {"HTML page", "<html><body><h1>502 Bad Gateway</h1></body></html>", ""},
      {"empty", "", ""},
      {"JSON after a byte-order mark", "\xEF\xBB\xBF{\"error\":{\"code\":\"Bom\"}}", "Bom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code_from_body(c.body), c.code) << c.name;
  }
}

TEST(ErrorsBodyCode, DeeplyNestedJsonIsReadWithoutRecursion) {
  // The code stands before the nested arrays, yet the reader must get through all 100,000 levels
  // to know that the document is valid. One function call per level could exhaust the stack.
  const std::string deep = R"({"code":"Top","x":)" + repeat("[", 100000) + repeat("]", 100000) + "}";
  EXPECT_EQ(error_code_from_body(deep), "Top");
  // Here the input ends with every object still open, so it is not valid JSON, and the text search
  // finds no element in it either.
  const std::string unclosed = repeat("{\"a\":", 100000);
  EXPECT_EQ(error_code_from_body(unclosed), "");
}

// Without a value, `want` says that the body is refused as a whole. That differs from an empty
// XmlErrorBody, which is the result for a well-formed root with nothing in it, such as "<E/>".
struct XmlCase {
  const char* name;
  std::string body;
  std::optional<XmlErrorBody> want;
};

// Text counts for the element opened last, until that element or a child of it closes: in
// <Outer>before<Inner>i</Inner>after</Outer>, "before" goes to Outer, "i" to Inner, and "after" is
// dropped. The text of Message becomes the description, other names become details, and the root's
// own text is ignored. Reading ends with the root's end tag, so junk behind it does no harm, but
// an error before it discards everything gathered so far, as in the truncated case.
TEST(ErrorsBodyXml, WalksTheRootsContent) {
  using Details = std::map<std::string, std::string>;
  const XmlCase cases[] = {
      {"code, message, detail",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>C</Code>"
       "<Message>MSG1\nMSG2</Message><Name>TEXT</Name></Error>",
       XmlErrorBody{"MSG1\nMSG2", Details{{"Code", "C"}, {"Name", "TEXT"}}}},
      {"indented elements keep only element texts", "<Error>\n  <Code>C</Code>\n  <Message>M</Message>\n</Error>\n",
       XmlErrorBody{"M", Details{{"Code", "C"}}}},
      {"root of any name, its own text ignored", "<Whatever>lead<A>a</A>tail</Whatever>",
       XmlErrorBody{"", Details{{"A", "a"}}}},
      {"text after a child closes is ignored", "<E><Outer><Inner>i</Inner>after</Outer></E>",
       XmlErrorBody{"", Details{{"Inner", "i"}}}},
      {"text before a child is held under the parent", "<E><Outer>before<Inner>i</Inner></Outer></E>",
       XmlErrorBody{"", Details{{"Inner", "i"}, {"Outer", "before"}}}},
      {"a later text replaces an earlier one", "<E><D>one</D><D>two</D><Message>m1</Message><Message>m2</Message></E>",
       XmlErrorBody{"m2", Details{{"D", "two"}}}},
      {"an empty later element keeps the earlier text", "<E><D>one</D><D></D></E>",
       XmlErrorBody{"", Details{{"D", "one"}}}},
      {"entity references and lines form one text", "<E><Message>a &amp; b\r\nc &#x41;&lt;</Message></E>",
       XmlErrorBody{"a & b\nc A<", {}}},
      {"CDATA is text", "<E><D><![CDATA[<raw>]]></D></E>", XmlErrorBody{"", Details{{"D", "<raw>"}}}},
      {"attributes are ignored", "<E a=\"1\"><D b='2'>x</D></E>", XmlErrorBody{"", Details{{"D", "x"}}}},
      {"declared prefix: names by their local part",
       "<m:Error xmlns:m=\"urn:x\"><m:Code>C</m:Code><m:Message>M</m:Message></m:Error>",
       XmlErrorBody{"M", Details{{"Code", "C"}}}},
      {"undeclared prefixes: names by their local part",
       "<x:Error><x:Code>C</x:Code><x:Message>M</x:Message><y:Detail>D</y:Detail></x:Error>",
       XmlErrorBody{"M", Details{{"Code", "C"}, {"Detail", "D"}}}},
      {"a name ending in a colon is kept whole", "<E><D:>x</D:></E>", XmlErrorBody{"", Details{{"D:", "x"}}}},
      {"white space before the declaration", " \r\n\t<?xml version=\"1.0\" encoding=\"utf-8\"?><E><Code>C</Code></E>",
       XmlErrorBody{"", Details{{"Code", "C"}}}},
      {"byte-order mark and white space before the declaration", "\xef\xbb\xbf\n<?xml version=\"1.0\"?><E><D>x</D></E>",
       XmlErrorBody{"", Details{{"D", "x"}}}},
      {"comments and declaration before the root",
       "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- note -->\n<E><D>x</D></E>", XmlErrorBody{"", Details{{"D", "x"}}}},
      {"a document type without entities is skipped", "<!DOCTYPE E [<!ELEMENT E ANY>]><E><D>x</D></E>",
       XmlErrorBody{"", Details{{"D", "x"}}}},
      {"nothing after the root is read", "<E><D>x</D></E><E><D>y</D></E> junk <<< \xff",
       XmlErrorBody{"", Details{{"D", "x"}}}},
      {"empty root", "<E/>", XmlErrorBody{}},
      {"JSON holds no element", R"({"error":{"code":"X"}})", std::nullopt},
      {"plain text", "Bad Gateway", std::nullopt},
      {"white space only", " \n ", std::nullopt},
      {"text before the root", "oops<E><D>x</D></E>", std::nullopt},
      {"mismatched end tag", "<E><D>x</F></E>", std::nullopt},
      {"truncated", "<E><Code>C</Code><Message>cut he", std::nullopt},
      {"unclosed root", "<E><D>x</D>", std::nullopt},
      {"HTML that is not XML", "<html><body><br><p>Bad Gateway</p></body></html>", std::nullopt},
      {"unquoted attribute", "<E a=1><D>x</D></E>", std::nullopt},
      {"invalid UTF-8 in text", "<E><D>\xff\xfe</D></E>", std::nullopt},
      {"undefined entity", "<E><D>&nbsp;</D></E>", std::nullopt},
      {"skipped entity of an external subset",
       "<!DOCTYPE E SYSTEM \"http://example.invalid/e.dtd\"><E><D>&ext;</D></E>", std::nullopt},
      {"entity declarations are refused",
       "<!DOCTYPE E [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<E><D>&b;</D></E>",
       std::nullopt},
      {"external entity is refused", "<!DOCTYPE E [<!ENTITY f SYSTEM \"file:///etc/passwd\">]><E><D>&f;</D></E>",
       std::nullopt},
      {"entities are refused after leading white space and with prefixes",
       "\n <?xml version=\"1.0\"?><!DOCTYPE x:E [<!ENTITY a \"aaaa\">]><x:E><x:Code>&a;</x:Code></x:E>", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<XmlErrorBody> got = read_xml_error_body(c.body);
    // Presence has to agree before the fields are compared, since the lines below dereference both
    // sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides are empty here: the body was refused as expected, and there are no fields to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->description, c.want->description) << c.name;
    EXPECT_EQ(got->details, c.want->details) << c.name;
  }
}

TEST(ErrorsBodyXml, LargeAndDeepBodies) {
  // Several megabytes, so that the body crosses the parser's feeding pieces.
  const std::string big_text = repeat("0123456789abcdef", 4 << 16);  // 4 MiB
  // The long text reaches the reader in pieces that must be joined, even though the text of a
  // second Message element would replace the first. Code comes after it, so finding "C" shows that
  // reading went on to the end of the body.
  auto big = read_xml_error_body("<E><Message>" + big_text + "</Message><Code>C</Code></E>");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->description, big_text);
  EXPECT_EQ(big->details.at("Code"), "C");

  // The same text without its end tags: the root never closes, so the megabytes already read must
  // not come back as a description.
  EXPECT_FALSE(read_xml_error_body("<E><Message>" + big_text).has_value());

  // The outermost <a> is the root and the text sits in the innermost one. The levels between have
  // no text of their own, so a single entry remains although all the elements share a name.
  const std::string deep = repeat("<a>", 100000) + "x" + repeat("</a>", 100000);
  auto nested = read_xml_error_body(deep);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->details, (std::map<std::string, std::string>{{"a", "x"}}));

  // Start tags alone are no error at any single point; only the end of the input shows that the
  // root was never closed.
  EXPECT_FALSE(read_xml_error_body(repeat("<a>", 100000)).has_value());

  std::string binary;
  for (int i = 0; i < 1 << 20; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
  EXPECT_FALSE(read_xml_error_body(binary).has_value());
}

// Without a value, `want` says that the body is not valid JSON and no indented text is made from
// it.
struct IndentCase {
  const char* name;
  std::string body;
  std::optional<std::string> want;
};

TEST(ErrorsBodyJson, ReindentsValidJsonOnly) {
  const IndentCase cases[] = {
      {"object with nested values", R"({"error":{"code":"X","list":[1,true,null,"s"]}})",
       "{\n  \"error\": {\n    \"code\": \"X\",\n    \"list\": [\n      1,\n      true,\n"
       "      null,\n      \"s\"\n    ]\n  }\n}"},
      {"leading white space dropped, trailing kept", " \r\n\t{ \"a\" :\n 1 , \"b\":2 }\n \t",
       "{\n  \"a\": 1,\n  \"b\": 2\n}\n \t"},
      {"empty containers stay on their line", R"({"a" : { }, "b":[ ] })", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"top-level empty array", " [ ] ", "[] "},
      {"tokens byte for byte", R"(["\u00e9\n\"\/\\",1.0,-0,1E+2,12.50e-03])",
       "[\n  \"\\u00e9\\n\\\"\\/\\\\\",\n  1.0,\n  -0,\n  1E+2,\n  12.50e-03\n]"},
      {"white space inside strings kept", R"({"k":"a  b : , { ["})", "{\n  \"k\": \"a  b : , { [\"\n}"},
      {"top-level scalar", " \"text\"\n", "\"text\"\n"},
      {"number then trailing space", "42 ", "42 "},
      {"bytes above 0x7f copied", "[\"caf\xc3\xa9 \xff\"]", "[\n  \"caf\xc3\xa9 \xff\"\n]"},
      {"empty", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"trailing comma", R"({"a":1,})", std::nullopt},
      {"missing comma", "[1 2]", std::nullopt},
      {"missing value", R"({"a"})", std::nullopt},
      {"key not a string", "{a:1}", std::nullopt},
      {"single quotes", "{'a':1}", std::nullopt},
      {"bad escape", R"(["\x"])", std::nullopt},
      {"short unicode escape", R"(["\u12"])", std::nullopt},
      {"control character in string", "[\"a\nb\"]", std::nullopt},
      {"leading zero", "01", std::nullopt},
      {"bare minus", "-", std::nullopt},
      {"fraction without digits", "1.", std::nullopt},
      {"exponent without digits", "1e+", std::nullopt},
      {"leading dot", ".5", std::nullopt},
      {"truncated literal", "tru", std::nullopt},
      {"literal with tail", "nullx", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"value then junk", "[1]x", std::nullopt},
      {"unclosed", R"({"a":[1,2)", std::nullopt},
      {"wrong closer", "[1}", std::nullopt},
      {"unterminated string", "[\"abc", std::nullopt},
      {"HTML", "<html>502</html>", std::nullopt},
      {"byte-order mark dropped", "\xEF\xBB\xBF {\"a\":1}", "{\n  \"a\": 1\n}"},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", std::nullopt},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indent_json(c.body, kNoLimit), c.want) << c.name;
  }
}

TEST(ErrorsBodyJson, GrowthIsBounded) {
  // 100,000 levels would indent to about twenty gigabytes.
  const std::string deep = repeat("[", 100000) + repeat("]", 100000);
  // The limit is 2,000,000 bytes for 200,000 bytes of input. The indentation of n opening lines
  // takes about n * n bytes, so it is passed after some 1,400 of the 100,000 levels.
  EXPECT_EQ(indent_json(deep, 10 * deep.size()), std::nullopt);

  const std::string small = R"({"a":1})";
  // The indented text is exactly 12 bytes long: two for the first line, eight for the member, one
  // line feed and the closing brace. The limit is therefore inclusive, and 11 is the first value
  // that refuses it.
  EXPECT_EQ(indent_json(small, 12), "{\n  \"a\": 1\n}");
  EXPECT_EQ(indent_json(small, 11), std::nullopt);
}

// `levels` nested arrays, indented: an opening bracket per line, the
// innermost pair as "[]", then the closing brackets.
std::string nested_arrays_indented(std::size_t levels) {
  // `levels` must be at least 1, because levels - 1 is unsigned and would wrap around at 0. For 3
  // levels the lines are indented by 0, 2, 4, 2 and 0 spaces, with "[]" on the middle one.
  std::string out;
  for (std::size_t d = 0; d + 1 < levels; ++d) out += std::string(2 * d, ' ') + "[\n";
  out += std::string(2 * (levels - 1), ' ') + "[]";
  // The test compares before it decrements, so the body sees levels - 2 down to 0 and an unsigned
  // index never runs below zero.
  for (std::size_t d = levels - 1; d-- > 0;) out += "\n" + std::string(2 * d, ' ') + "]";
  return out;
}

// `code_line` includes its line feed, while `shown` leaves out the one that the report adds after
// the body.
struct RawJsonCase {
  const char* name;
  std::string body;
  std::string code_line;
  std::string shown;
};

// The raw response error as the user reads it: the body's code and the body
// shown re-indented, or as received once indenting would take too much memory.
TEST(ErrorsBodyJson, RawResponseErrorShowsTheBodyWithinAMemoryBound) {
  // These 401 bytes grow to about 80,000 when indented, some 200 times their size. The bound on
  // the report must still allow that, so a small multiple of the body's length, such as the factor
  // 10 used above, would be too strict.
  const std::string deep_small = repeat("[", 200) + repeat("]", 200) + "\n";
  ASSERT_EQ(deep_small.size(), 401u);
  const std::string deep_huge = repeat("[", 100000) + repeat("]", 100000);
  const RawJsonCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"error\":{\"code\":\"Busy\"}}", "ERROR CODE: Busy\n",
       "{\n  \"error\": {\n    \"code\": \"Busy\"\n  }\n}"},
      {"200 levels in 401 bytes", deep_small, "ERROR CODE UNAVAILABLE\n", nested_arrays_indented(200) + "\n"},
      {"100,000 levels shown as received", deep_huge, "ERROR CODE UNAVAILABLE\n", deep_huge},
  };
  const std::string rule(80, '-');
  for (const auto& c : cases) {
    // Built anew for each case, because the response is moved into the error below.
    http::Response r;
    r.status = 502;
    r.status_text = "502 Bad Gateway";
    r.body = c.body;
    r.method = "PUT";
    // The query is there to be left out: the first line of the expected report shows the URL
    // without it.
    r.url = *http::parse_url("https://acct.blob.core.windows.net/c/b?sig=S");
    const std::string text = make_raw_response_error(std::move(r)).text();
    // Compares the whole report, so the order of its parts and each line feed count. The 200-level
    // body ends in a line feed of its own, which is kept as trailing white space, and so has an
    // empty line before the closing rule.
    EXPECT_EQ(text, "PUT https://acct.blob.core.windows.net/c/b\n" + rule + "\nRESPONSE 502: 502 Bad Gateway\n" +
                        c.code_line + rule + "\n" + c.shown + "\n" + rule + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace fendrel::blobstore
