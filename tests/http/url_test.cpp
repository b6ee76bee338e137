/*
 * Checks URL parsing and writing, percent coding and form queries, mostly through tables of inputs
 * and exact results. A string goes through parse_url, which yields either the parts or an error
 * text that quotes the URL without its query; write_url turns the parts back into a string. The
 * path is held decoded, while the query is held raw and is split, changed and encoded by separate
 * functions. Together the tables fix a rule for callers: secrets in a query or password must not
 * show up in a parse error.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fendrel::http {
namespace {

// The scheme is lowered and the path decoded, but the query keeps its escapes. Decoding "%2B"
// there would leave a "+", which a form reader takes for a space, and the signature would change.
TEST(ParseUrl, SplitsTheParts) {
  auto url = parse_url("HTTPS://user@acct.blob.core.windows.net:8443/files/a%20b?sv=1&sig=x%2By#frag");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->has_authority);
  EXPECT_EQ(url->userinfo, "user");
  EXPECT_EQ(url->host, "acct.blob.core.windows.net");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->host_port(), "acct.blob.core.windows.net:8443");
  EXPECT_EQ(url->path, "/files/a b");
  EXPECT_EQ(url->raw_query, "sv=1&sig=x%2By");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(ParseUrl, QueryPresenceIsKept) {
  EXPECT_EQ(parse_url("https://h/c")->raw_query, std::nullopt);
  EXPECT_EQ(parse_url("https://h/c?")->raw_query, "");
}

// With the brackets kept, host and port can be joined by a plain ":" without the address's own
// colons causing doubt.
TEST(ParseUrl, Ipv6HostKeepsBrackets) {
  auto url = parse_url("http://[::1]:10000/devstoreaccount1/c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, "10000");
}

TEST(ParseUrl, AuthoritiesTheGrammarAllows) {
  struct Case {
    const char* url;
    std::optional<std::string> userinfo;
    const char* host;
    const char* port;
  };
  // Unlike the path, user information and host keep their escapes: "h%41" does not become "hA". A
  // lone ":" after the host gives an empty port. The non-ASCII literals are split because the "c"
  // after \xBC is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"http://127.0.0.1:10000/c", std::nullopt, "127.0.0.1", "10000"},
      {"https://u:p@h/c", "u:p", "h", ""},
      {"https://u%40x:p:q@h:1/c", "u%40x:p:q", "h", "1"},
      {"https://!$&'()*+,;=-._~@a!$&'()*+,;=-._~/c", "!$&'()*+,;=-._~", "a!$&'()*+,;=-._~", ""},
      {"https://@h/c", "", "h", ""},
      {"https://h:/c", std::nullopt, "h", ""},
      {"https://h%41/c", std::nullopt, "h%41", ""},
      {"https://b\xC3\xBC"
       "cher.example/c",
       std::nullopt,
       "b\xC3\xBC"
       "cher.example",
       ""},
      {"http:///c", std::nullopt, "", ""},
      {"http://:9/c", std::nullopt, "", "9"},
      {"http://[::1]:10000/c", std::nullopt, "[::1]", "10000"},
      {"http://[::ffff:127.0.0.1]/c", std::nullopt, "[::ffff:127.0.0.1]", ""},
      {"http://[fe80::1%25eth0]:80/c", std::nullopt, "[fe80::1%25eth0]", "80"},
      {"http://[v7.a:b]/c", std::nullopt, "[v7.a:b]", ""},
      {"http://u@[::1]:/c", "u", "[::1]", ""},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    // ASSERT leaves the whole test, so a case that fails to parse stops the loop before its
    // missing value is read.
    ASSERT_TRUE(url) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->userinfo, c.userinfo) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->path, "/c") << c.url;
  }
}

// A relative reference parses without error, so a caller that needs a server has to check
// has_authority or the host itself.
TEST(ParseUrl, RelativeReferencesHaveNoHost) {
  auto url = parse_url("/just/a/path?sig=s");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "");
  EXPECT_FALSE(url->has_authority);
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->path, "/just/a/path");
}

TEST(ParseUrl, FaultsAreNamedWithoutTheQuery) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"https://h/fi%zzles?sig=SECRET", R"(parse URL "https://h/fi%zzles": invalid URL escape "%zz")"},
      {"https://h%zz/c?sig=SECRET", R"(parse URL "https://h%zz/c": invalid URL escape "%zz")"},
      {"https://h/c%4?sig=SECRET", R"(parse URL "https://h/c%4": invalid URL escape "%4")"},
      {"https://h/c?sig=SEC\x01RET", R"(parse URL "https://h/c": invalid control character in URL)"},
      {"https://h/c\x7f?sig=SECRET", R"(parse URL "https://h/c\x7f": invalid control character in URL)"},
      {"https://h:8x/c?sig=SECRET", R"(parse URL "https://h:8x/c": invalid port ":8x" after host)"},
      {"1a:b/c?sig=SECRET", R"(parse URL "1a:b/c": first path segment in URL cannot contain colon)"},
      {"https://[::1/c?sig=SECRET", R"(parse URL "https://[::1/c": missing ']' in host)"},
      {"https://h o/c?sig=SECRET", R"(parse URL "https://h o/c": invalid character " " in host name)"},
      {"://h/c?sig=SECRET", R"(parse URL "://h/c": missing protocol scheme)"},
      // The authority's grammar: one "@", one ":" outside brackets, brackets
      // only around an IP literal.
      {"http://127.0.0.1:1:9/c?sig=SECRET", R"(parse URL "http://127.0.0.1:1:9/c": invalid port ":1:9" after host)"},
      {"http://a@b@127.0.0.1:9/c?sig=SECRET",
       R"(parse URL "http://a@b@127.0.0.1:9/c": invalid character "@" in user information)"},
      {"http://h::9/c?sig=SECRET", R"(parse URL "http://h::9/c": invalid port "::9" after host)"},
      {"http://h:-9/c?sig=SECRET", R"(parse URL "http://h:-9/c": invalid port ":-9" after host)"},
      {"http://h:%39/c?sig=SECRET", R"(parse URL "http://h:%39/c": invalid port ":%39" after host)"},
      {"http://h: 9/c?sig=SECRET", R"(parse URL "http://h: 9/c": invalid port ": 9" after host)"},
      {"http://::1/c?sig=SECRET", R"(parse URL "http://::1/c": invalid port "::1" after host)"},
      {"http://a b@h/c?sig=SECRET", R"(parse URL "http://a b@h/c": invalid character " " in user information)"},
      {"http://a%4@h/c?sig=SECRET", R"(parse URL "http://a%4@h/c": invalid URL escape "%4")"},
      {"http://[::1]:9]/c?sig=SECRET", R"(parse URL "http://[::1]:9]/c": invalid port ":9]" after host)"},
      {"http://[::1]x/c?sig=SECRET", R"(parse URL "http://[::1]x/c": invalid character "x" after host)"},
      // User information is "user:password" at its first ":", whatever it holds.
      {"http://[::1]@h/c?sig=SECRET",
       R"(parse URL "http://[:REDACTED@h/c": invalid character "[" in user information)"},
      {"http://h[1]/c?sig=SECRET", R"(parse URL "http://h[1]/c": invalid character "[" in host name)"},
      {"http://h]/c?sig=SECRET", R"(parse URL "http://h]/c": invalid character "]" in host name)"},
      {"http://[h]/c?sig=SECRET", R"(parse URL "http://[h]/c": invalid IP address "[h]" in host)"},
      {"http://[::1::2]/c?sig=SECRET", R"(parse URL "http://[::1::2]/c": invalid IP address "[::1::2]" in host)"},
      {"http://[127.0.0.1]/c?sig=SECRET",
       R"(parse URL "http://[127.0.0.1]/c": invalid IP address "[127.0.0.1]" in host)"},
      {"http://[]/c?sig=SECRET", R"(parse URL "http://[]/c": invalid IP address "[]" in host)"},
      {"http://[fe80::1%eth0]/c?sig=SECRET",
       R"(parse URL "http://[fe80::1%eth0]/c": invalid IP address "[fe80::1%eth0]" in host)"},
      {"http://[v1]/c?sig=SECRET", R"(parse URL "http://[v1]/c": invalid IP address "[v1]" in host)"},
      // A password is a secret too, wherever the fault lies.
      {"http://u:pw@h:x/c?sig=SECRET", R"(parse URL "http://u:REDACTED@h:x/c": invalid port ":x" after host)"},
      {"http://u:p w@h/c?sig=SECRET",
       R"(parse URL "http://u:REDACTED@h/c": invalid character " " in user information)"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().text(), c.error);
    // Checked apart from the exact text, so that the rule still holds if someone later edits an
    // expected message carelessly.
    EXPECT_EQ(url.error().text().find("SECRET"), std::string::npos);
  }
}

// The caller decides two things: whether "+" means a space, as in form data, and whether a
// malformed escape fails the call or is copied through unchanged.
TEST(PercentDecode, EscapesPlusAndBadEscapesByTheCaller) {
  using Bad = PercentDecoding::BadEscape;
  struct Case {
    std::string text;
    bool plus_is_space;
    Bad bad_escape;
    std::string want;  // or the failure's words
    bool fails = false;
  };
  // "%252B" gives "%2B" and not "+", because the output is not scanned again. The explicit length
  // of 4 keeps the zero byte in the expected string. When bad escapes are kept, decoding goes on
  // after them: in "a%zz+%41%2" the "%zz" stays, "+" becomes a space, "%41" becomes "A" and the
  // cut-off "%2" stays.
  const Case cases[] = {
      {"a%2Bb%2bc+d", false, Bad::kRefused, "a+b+c+d"},
      {"a%2Bb%2bc+d", true, Bad::kRefused, "a+b+c d"},
      {"%41%7a%00%ff", false, Bad::kRefused, std::string("Az\0\xFF", 4)},
      {"%252B", false, Bad::kRefused, "%2B"},  // decoded once
      {"", false, Bad::kRefused, ""},
      {"100%", false, Bad::kRefused, "invalid URL escape \"%\"", true},
      {"a%zzb", false, Bad::kRefused, "invalid URL escape \"%zz\"", true},
      {"a%2", false, Bad::kRefused, "invalid URL escape \"%2\"", true},
      {"a%2g%41", false, Bad::kRefused, "invalid URL escape \"%2g\"", true},
      {"100%", false, Bad::kKept, "100%"},
      {"a%zz+%41%2", true, Bad::kKept, "a%zz A%2"},
  };
  for (const Case& c : cases) {
    Expected<std::string> got = percent_decode(c.text, {.plus_is_space = c.plus_is_space, .bad_escape = c.bad_escape});
    if (c.fails) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(WriteUrl, RoundTripsWithThePathReencoded) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The path is decoded by the parser and encoded again by the writer, so needless escapes vanish
  // and "%7e%41" becomes "~A". An escaped slash cannot be told from a real one after decoding, so
  // "a%2Fb" comes back as "a/b". The query is copied as it was, which keeps a signature's escapes
  // intact.
  const Case cases[] = {
      {"https://h/files/a.txt?sv=1&sig=a%2Bb%3D", "https://h/files/a.txt?sv=1&sig=a%2Bb%3D"},
      {"HTTPS://h:1/c?", "https://h:1/c?"},
      {"https://h/c%7e%41", "https://h/c~A"},
      {"https://h/a%2Fb", "https://h/a/b"},
      {"https://u:p@h/c#x", "https://u:p@h/c#x"},
      {"http://[::1]:80/c", "http://[::1]:80/c"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(write_url(*url), c.out);
  }
}

// Works byte by byte with upper-case hex digits, so the two UTF-8 bytes of an accented letter
// become two escapes. The input must be a decoded path, since a "%" in it is itself escaped to
// "%25".
TEST(EncodePath, KeepsTheSafeSetAndEscapesEveryOtherByte) {
  EXPECT_EQ(encode_path("/a-._~$&+,/:;=@Z9"), "/a-._~$&+,/:;=@Z9");
  // A space becomes "%20" here, not "+", because "+" stands for itself in a path.
  EXPECT_EQ(encode_path("my report (final).pdf"), "my%20report%20%28final%29.pdf");
  // Left bare, "#" would start the fragment and "?" the query, cutting the file name short.
  EXPECT_EQ(encode_path("a#b?.txt"), "a%23b%3F.txt");
  EXPECT_EQ(encode_path("r\xC3\xA9sum\xC3\xA9"), "r%C3%A9sum%C3%A9");
  EXPECT_EQ(encode_path("it's 100%!*"), "it%27s%20100%25%21%2A");
  EXPECT_EQ(encode_path("[]{}\"\\\x01\x7f"), "%5B%5D%7B%7D%22%5C%01%7F");
}

TEST(FormQuery, DecodesSkipsAndDrops) {
  // The empty piece between "&&" is skipped, "c" gets an empty value, and "d=e=f" splits at its
  // first "=". The pairs with a broken escape or a ";" are dropped without an error, while "=v"
  // stays with an empty key.
  auto pairs = parse_form_query("a=1&&b=x+y%21&c&d=e=f&bad=%zz&semi=1;2&=v");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& p : pairs) got.emplace_back(p.key, p.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", "e=f"}, {"", "v"}};
  EXPECT_EQ(got, want);
}

// Sorting is by key alone and stable, so b=2 stays ahead of b=1. Form encoding is stricter than
// encode_path: ":", "/", "=" and "+" are all escaped in values.
TEST(FormQuery, EncodesSortedByKeyKeepingValueOrder) {
  std::vector<QueryPair> pairs = {
      {"sv", "2020-10-02"}, {"se", "2027-01-01T00:00:00Z"}, {"sig", "a+b/c="}, {"b", "2"}, {"b", "1"}};
  // Neither key is in the list yet, so these calls add a pair each.
  set_query_value(pairs, "comp", "block");
  set_query_value(pairs, "blockid", "AB+/==");
  EXPECT_EQ(encode_form_query(pairs),
            "b=2&b=1&blockid=AB%2B%2F%3D%3D&comp=block&se=2027-01-01T00%3A00%3A00Z&sig=a%2Bb%2Fc%3D&sv=2020-10-02");
}

// Both old comp pairs must go, or the server would see conflicting values. Encoding sorts the
// result, so this does not fix where the new pair lands in the vector.
TEST(FormQuery, SetReplacesEveryPairOfTheKey) {
  std::vector<QueryPair> pairs = {{"comp", "x"}, {"a", "1"}, {"comp", "y"}};
  set_query_value(pairs, "comp", "block");
  EXPECT_EQ(encode_form_query(pairs), "a=1&comp=block");
}

// In form data a space is written "+", in keys as well as values, and "~" stays as it is.
TEST(FormQuery, SpacesAndBytesAreEscaped) { EXPECT_EQ(encode_form_query({{"k y", "v w\xC3\xA9~"}}), "k+y=v+w%C3%A9~"); }

}  // namespace
}  // namespace fendrel::http
