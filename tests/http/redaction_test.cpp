// Finding the request's secret query values in what a server or proxy sends
// back, in every form an echo takes, without touching any other text; and
// the shown form of URLs. The policy is the test's own, shaped as a signed
// URL's: one secret key, one shown key.
#include "http/redaction.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace fendrel::http {
namespace {

const RedactionPolicy kPolicy{.secret_query_keys = std::vector<std::string>{"sig"}, .shown_query_key = "api-version"};

// A signature holding each base64 character that gets escaped: + / =.
constexpr std::string_view kSigAsSent = "Zm9vQmFy%2BU2Vj%2FcmV0%3D";  // decoded: Zm9vQmFy+U2Vj/cmV0=

Url url_with_query(std::string_view query) {
  auto url = parse_url("https://acct.blob.core.windows.net/c/id/f.txt?" + std::string(query));
  EXPECT_TRUE(url.has_value()) << query;
  return url ? *url : Url{};
}

const Url& signed_url() {
  static const Url url = url_with_query("sv=2020-10-02&sr=c&sig=" + std::string(kSigAsSent) + "&sp=cw");
  return url;
}

struct EchoCase {
  std::string name;
  std::string echo;
};

class SignatureEchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(SignatureEchoTest, IsRedactedWholeAndNothingElse) {
  const std::string& echo = GetParam().echo;
  EXPECT_EQ(redact_request_secrets("<p>sig=" + echo + "&amp;sp=cw</p>", signed_url(), kPolicy),
            "<p>sig=REDACTED&amp;sp=cw</p>");
  EXPECT_EQ(redact_request_secrets(echo, signed_url(), kPolicy), "REDACTED");
  EXPECT_EQ(redact_request_secrets(echo + echo + "\n" + echo, signed_url(), kPolicy), "REDACTEDREDACTED\nREDACTED");
}

INSTANTIATE_TEST_SUITE_P(Forms, SignatureEchoTest,
                         ::testing::Values(EchoCase{"AsSent", "Zm9vQmFy%2BU2Vj%2FcmV0%3D"},
                                           EchoCase{"PercentDecoded", "Zm9vQmFy+U2Vj/cmV0="},
                                           EchoCase{"PercentLowerCaseHex", "Zm9vQmFy%2bU2Vj%2fcmV0%3d"},
                                           EchoCase{"PercentMixedAndNeedless", "%5Am9vQmFy%2bU2Vj%2FcmV0%3D"},
                                           EchoCase{"PercentTwice", "Zm9vQmFy%252BU2Vj%252FcmV0%253D"},
                                           EchoCase{"JsonLowerCase", R"(Zm9vQmFy\u002bU2Vj\/cmV0\u003d)"},
                                           EchoCase{"JsonUpperCase", R"(Zm9vQmFy\u002BU2Vj\u002FcmV0\u003D)"},
                                           EchoCase{"JsonInAQuotedText", R"(Zm9vQmFy\\u002bU2Vj\\/cmV0\\u003D)"},
                                           EchoCase{"DecimalReferences", "Zm9vQmFy&#43;U2Vj&#47;cmV0&#061;"},
                                           EchoCase{"HexReferencesUpperCase", "Zm9vQmFy&#x2B;U2Vj&#X2F;cmV0&#x3D;"},
                                           EchoCase{"HexReferencesLowerCase", "Zm9vQmFy&#x2b;U2Vj&#x2f;cmV0&#x3d;"},
                                           EchoCase{"NamedReferences", "Zm9vQmFy&plus;U2Vj&sol;cmV0&equals;"},
                                           EchoCase{"EveryCharacterEscaped", "&#90;%6D\\u0039vQmFy+U2Vj/cmV0="}),
                         [](const auto& param_info) { return param_info.param.name; });

// Which signatures are searched for, and that nothing but an echo changes.
TEST(SignatureRedaction, QueriesAndNearMisses) {
  struct Case {
    std::string name;
    std::string query;
    std::string text;
    std::string shown;
  };
  const std::string kDescription = "Server failed to authenticate the request.";
  const Case cases[] = {
      // A signature too short to be real would match ordinary words.
      {"OneLetterSignature", "sig=e&sv=2020-10-02", kDescription, kDescription},
      {"SevenCharacters", "sig=request", kDescription, kDescription},
      {"EightCharacters", "sig=authenti", kDescription, "Server failed to REDACTEDcate the request."},
      // Short once decoded, however long as sent.
      {"ShortOnceDecoded", "sig=%2B%2B%2B%2B%2B%2B%2B", "+++++++ %2B%2B%2B%2B%2B%2B%2B",
       "+++++++ %2B%2B%2B%2B%2B%2B%2B"},
      {"NoSignature", "sv=2020-10-02&sp=cw", "sv=2020-10-02", "sv=2020-10-02"},
      {"OtherValuesAreNotTheSignature", "sig=Zm9vQmFy%2BU2Vj&sv=2020-10-02", "sv=2020-10-02", "sv=2020-10-02"},
      // A "+" left raw in the query may be read as a space.
      {"FormDecoded", "sig=Zm9vQmFy+U2Vj", "Zm9vQmFy U2Vj Zm9vQmFy+U2Vj Zm9vQmFy%2BU2Vj", "REDACTED REDACTED REDACTED"},
      {"AnyCaseOfTheKey", "SIG=Zm9vQmFy%2BU2Vj", "Zm9vQmFy+U2Vj", "REDACTED"},
      {"EverySignatureOfTheQuery", "sig=Zm9vQmFy%2BU2Vj&sig=QmFyQmF6cXV4", "Zm9vQmFy+U2Vj QmFyQmF6cXV4",
       "REDACTED REDACTED"},
      // Near misses: a prefix, another letter case, a wrong escape.
      {"PrefixOnly", "sig=Zm9vQmFy%2BU2Vj", "Zm9vQmFy+U2V", "Zm9vQmFy+U2V"},
      {"OtherCase", "sig=Zm9vQmFy%2BU2Vj", "zm9vQmFy+U2Vj", "zm9vQmFy+U2Vj"},
      {"EscapeOfAnotherCharacter", "sig=Zm9vQmFy%2BU2Vj", "Zm9vQmFy%2CU2Vj Zm9vQmFy&#44;U2Vj Zm9vQmFy\\u002cU2Vj",
       "Zm9vQmFy%2CU2Vj Zm9vQmFy&#44;U2Vj Zm9vQmFy\\u002cU2Vj"},
      {"UnterminatedReference", "sig=Zm9vQmFy%2BU2Vj", "Zm9vQmFy&#43U2Vj", "Zm9vQmFy&#43U2Vj"},
      {"EscapesAroundAnEchoStay", "sig=Zm9vQmFy%2BU2Vj", "&#43;%2B\\/Zm9vQmFy%2BU2Vj&#43;%2b\\u002b",
       "&#43;%2B\\/REDACTED&#43;%2b\\u002b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_request_secrets(c.text, url_with_query(c.query), kPolicy), c.shown) << c.name;
  }
}

// Bodies may be 1 MiB; near misses at every byte, or echoes by the
// thousand, must not make redaction quadratic. Sixteen times the text
// should take about sixteen times as long; a quadratic search takes about
// 256 times. Comparing the two sizes, rather than bounding either, keeps
// the test meaningful on a slow machine and under the sanitizers. The time is
// the thread's own CPU time, so a run preempted on a loaded machine does not
// count its wait, and the fastest of a few runs keeps one that lost its cache
// to other processes from counting.
TEST(SignatureRedaction, TimeGrowsWithTheTextOnly) {
  using Duration = std::chrono::nanoseconds;
  const auto thread_cpu_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  struct Case {
    std::string name;
    std::string_view unit;
    bool all_redacted;  // otherwise nothing is
  };
  const Case cases[] = {
      {"NearMisses", "Zm9vQmFy%2BU2Vj%2FcmV&#43;%%\\u", false},
      {"Echoes", "Zm9vQmFy+U2Vj/cmV0= ", true},
  };
  for (const Case& c : cases) {
    Duration took[2];
    for (int i = 0; i < 2; ++i) {
      std::string text;
      while (text.size() < (i == 0 ? 16u << 10 : 256u << 10)) text += c.unit;
      took[i] = Duration::max();
      for (int run = 0; run < 5; ++run) {
        const Duration start = thread_cpu_now();
        const std::string redacted = redact_request_secrets(text, signed_url(), kPolicy);
        took[i] = std::min(took[i], thread_cpu_now() - start);
        if (c.all_redacted) {
          EXPECT_EQ(redacted.find("Zm9v"), std::string::npos) << c.name;
        } else {
          EXPECT_EQ(redacted, text) << c.name;
        }
      }
    }
    const Duration small = std::max<Duration>(took[0], std::chrono::microseconds(100));
    EXPECT_LT(took[1], 48 * small) << c.name << ": " << std::chrono::duration<double>(took[0]).count()
                                   << " s for 16 KiB, " << std::chrono::duration<double>(took[1]).count()
                                   << " s for 256 KiB";
  }
}

TEST(ResponseTextToShow, RedactsThenMakesControlsVisible) {
  EXPECT_EQ(response_text_to_show("\x1b[2Jsig=Zm9vQmFy+U2Vj/cmV0=\rok\n", signed_url(), kPolicy),
            "\\x1b[2Jsig=REDACTED\\rok\n");
}

TEST(SanitizeUrl, RedactsEveryQueryValueButApiVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.blob.core.windows.net/c/id/"
       "f.txt?sv=2020-10-02&st=2026-01-01T00%3A00%3A00Z&se=2027-01-01T00%3A00%3A00Z"
       "&sr=c&sp=cw&spr=https&sig=abc%2Bdef%3D&comp=block&blockid=QUFB%2B%2F%3D%3D",
       "https://a.blob.core.windows.net/c/id/f.txt?blockid=REDACTED&comp=REDACTED&se=REDACTED&sig=REDACTED"
       "&sp=REDACTED&spr=REDACTED&sr=REDACTED&st=REDACTED&sv=REDACTED"},
      {"https://h/p?api-version=2020-10-02&Sig=x", "https://h/p?Sig=REDACTED&api-version=2020-10-02"},
      {"https://h/p?API-Version=a+b", "https://h/p?API-Version=a+b"},
      {"https://h/p?sig=a&sig=b", "https://h/p?sig=REDACTED"},
      {"https://h/p?sig=a;b&x=1", "https://h/p?x=REDACTED"},
      {"https://h/p?key+with+space=1", "https://h/p?key+with+space=REDACTED"},
      {"https://h/a%20b/c", "https://h/a%20b/c"},
      {"http://127.0.0.1:8080/c?", "http://127.0.0.1:8080/c?"},
      {"https://h/p?&", "https://h/p"},
      {"https://user:pass@h/p?sig=x", "https://user:REDACTED@h/p?sig=REDACTED"},
      {"https://user:@h/p", "https://user:REDACTED@h/p"},
      {"https://user@h/p", "https://user@h/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_url(in, kPolicy), want) << in;
}

TEST(SanitizeUrl, AnUnparsableUrlLosesItsQueryAndPassword) {
  // The last: a network-path reference ("//" and an authority) that a
  // control character makes unparsable.
  for (const char* url : {"https://h:bad/p?sig=SECRET", "https://u:SECRET@h:bad/p?sig=x", "https://u:SECRET@h:bad",
                          "//u:SECRET@h/\x7f"}) {
    const std::string out = sanitize_url(url, kPolicy);
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

TEST(RedactionPolicy, DecidesWhichKeysAreSecretAndWhichIsShown) {
  const Url url = url_with_query("token=Zm9vQmFyYmF6&sig=c2VjcmV0cw&V=2");
  const RedactionPolicy token{.secret_query_keys = std::vector<std::string>{"TOKEN"}, .shown_query_key = "v"};
  EXPECT_EQ(redact_request_secrets("Zm9vQmFyYmF6 c2VjcmV0cw 2", url, token), "REDACTED c2VjcmV0cw 2");
  EXPECT_EQ(sanitize_url(write_url(url), token),
            "https://acct.blob.core.windows.net/c/id/f.txt?V=2&sig=REDACTED"
            "&token=REDACTED");
  // The default policy takes every value for a secret and shows none.
  const RedactionPolicy none;
  EXPECT_EQ(redact_request_secrets("Zm9vQmFyYmF6 c2VjcmV0cw 2", url, none), "REDACTED REDACTED 2");
  EXPECT_EQ(sanitize_url(write_url(url), none),
            "https://acct.blob.core.windows.net/c/id/f.txt?V=REDACTED"
            "&sig=REDACTED&token=REDACTED");
  const RedactionPolicy headers{.shown_headers = {"content-type", "etag"}};
  EXPECT_TRUE(headers.shows_header_value("ETag"));
  EXPECT_FALSE(headers.shows_header_value("Authorization"));
  EXPECT_FALSE(none.shows_header_value("ETag"));
}

}  // namespace
}  // namespace fendrel::http
