// The pieces the pipeline's stages are made of: sanitized URLs, durations,
// back-off and Retry-After arithmetic, and the choice of proxy.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "blobstore/diagnostic_log.h"
#include "blobstore/pipeline.h"
#include "blobstore/proxy.h"
#include "blobstore/retry.h"

namespace fendrel::blobstore {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(SanitizeUrl, RedactsEveryQueryValueButApiVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.blob.core.windows.net/c/id/f.txt?sv=2020-10-02&st=2026-01-01T00%3A00%3A00Z&se=2027-01-01T00%3A00%3A00Z"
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
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_url(in), want) << in;
}

TEST(SanitizeUrl, AnUnparsableUrlLosesItsQueryAndPassword) {
  // The last: a network-path reference ("//" and an authority) that a
  // control character makes unparsable.
  for (const char* url : {"https://h:bad/p?sig=SECRET", "https://u:SECRET@h:bad/p?sig=x", "https://u:SECRET@h:bad",
                          "//u:SECRET@h/\x7f"}) {
    const std::string out = sanitize_url(url);
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

TEST(FormatDuration, MatchesTheShortForm) {
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1100us, "1.1ms"},
      {4409ms, "4.409s"},
      {1s, "1s"},
      {62500ms, "1m2.5s"},
      {2h, "2h0m0s"},
      {3723s + 4ns, "1h2m3.000000004s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << d.count();
}

TEST(Backoff, FollowsTheFormulaAndTheCap) {
  RetryPolicy policy;  // the program's own: 4 s, capped at 120 s
  struct Case {
    int try_number;
    double u;
    nanoseconds want;
  };
  const Case cases[] = {
      {1, 0.0, 3200ms}, {1, 0.5, 4200ms}, {2, 0.0, 9600ms}, {3, 0.0, 22400ms},
      {5, 0.0, 99200ms}, {6, 0.0, 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.try_number, policy, c.u), c.want) << c.try_number << " " << c.u;
  // The factor stays below 1.3.
  EXPECT_GT(backoff_delay(3, policy, 0.999999), 36390ms);
  EXPECT_LT(backoff_delay(3, policy, 0.999999), 36400ms);
  RetryPolicy shortened{.max_retries = 3, .retry_delay = 10ms, .max_retry_delay = 20ms};
  EXPECT_EQ(backoff_delay(1, shortened, 0.0), 8ms);
  EXPECT_EQ(backoff_delay(2, shortened, 0.0), 20ms);
}

TEST(RetryAfterDelay, SecondsOrFutureDates) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784887151));  // Tue, 15 Nov 1994 08:12:31 GMT
  const std::pair<std::string, nanoseconds> cases[] = {
      {"1", 1s},
      {"120", 120s},
      {"600", 600s},
      {"601", 600s},
      {"86400", 600s},
      {"+5", 5s},
      {"0", 0s},
      {"-5", 0s},
      {"", 0s},
      {"1.5", 0s},
      {" 5", 0s},
      {"99999999999999999999999", 600s},
      {"Tue, 15 Nov 1994 08:12:41 GMT", 10s},
      {"Tue, 15 Nov 1994 08:12:31 GMT", 0s},
      {"Tue, 15 Nov 1994 08:12:21 GMT", 0s},
      {"Wed, 16 Nov 1994 08:12:31 UTC", 600s},
      {"tue, 15 nov 1994 08:13:31 GMT", 60s},
      {"Tue, 15 Nov 1994 09:12:31 +0100", 0s},
      {"Tue, 15 Nov 1994 08:12:41 -0100", 600s},
      {"Tue, 15 Nov 1994 08:22:31 GMT", 600s},
      {"Tue, 15 Nov 1994 08:22:30 GMT", 599s},
      {"Tuesday, 15-Nov-94 08:12:41 GMT", 0s},
      {"Tue, 31 Nov 1994 08:12:41 GMT", 0s},
      {"Tue, 15 Nov 1994 08:12:41", 0s},
      // Beyond the clock's range: far future waits the longest, far past not at all.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      {"Sat, 01 Jan 1000 00:00:00 GMT", 0s},
      {"Sat, 01 Jan 0000 00:00:00 +2359", 0s},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(retry_after_delay(value, now), want) << value;
}

TEST(ParseRfc1123, LeapDaysAndCenturies) {
  using std::chrono::system_clock;
  EXPECT_EQ(parse_rfc1123("Thu, 29 Feb 2024 00:00:00 GMT"), system_clock::time_point(std::chrono::seconds(1709164800)));
  EXPECT_EQ(parse_rfc1123("Thu, 01 Jan 1970 00:00:00 GMT"), system_clock::time_point(std::chrono::seconds(0)));
  EXPECT_FALSE(parse_rfc1123("Mon, 29 Feb 2100 00:00:00 GMT").has_value());
  EXPECT_TRUE(parse_rfc1123("Tue, 29 Feb 2000 00:00:00 GMT").has_value());
  EXPECT_FALSE(parse_rfc1123("Tue, 15 Nov 1994 24:00:00 GMT").has_value());
}

TEST(RetriableStatus, ExactlyTheListedCodes) {
  for (int status = 100; status < 600; ++status) {
    const bool listed = status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    EXPECT_EQ(is_retriable_status(status), listed) << status;
  }
}

TEST(Proxy, ChosenByScheme) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://secure-proxy:3128"}, {"http_proxy", "http://plain-proxy:3128"}, {"no_proxy", ".internal"}};
  auto settings = ProxySettings::from_environment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(settings.no_proxy, ".internal");
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.blob.core.windows.net/c", "http://secure-proxy:3128"},
      {"http://a.blob.core.windows.net/c", "http://plain-proxy:3128"},
      {"https://127.0.0.1:10000/c", ""},
      {"https://127.3.2.1/c", ""},
      {"https://[::1]:10000/c", ""},
      {"http://LocalHost:8080/c", ""},
      {"https://128.0.0.1/c", "http://secure-proxy:3128"},
      {"https://localhost.example/c", "http://secure-proxy:3128"},
  };
  for (const auto& [url, want] : cases) {
    auto parsed = parse_url(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(settings.proxy_for(*parsed), want) << url;
  }
}

TEST(Proxy, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      // Names: the name itself and names below it, any case, trailing dots ignored.
      {"blob.test", "https://blob.test/c", true},
      {"blob.test", "https://a.blob.test/c", true},
      {".blob.test", "https://blob.test/c", true},
      {"BLOB.test.", "https://a.Blob.TEST./c", true},
      {"blob.test", "https://myblob.test/c", false},
      {"blob.test", "https://blob.test.org/c", false},
      {"*", "https://blob.test/c", true},
      {" * ", "https://blob.test/c", true},
      {"a.test,*", "https://blob.test/c", false},
      {"*.blob.test", "https://a.blob.test/c", false},
      {"a.test blob.test", "https://blob.test/c", true},
      {"a.test , ,blob.test", "https://blob.test/c", true},
      {"", "https://blob.test/c", false},
      {".", "https://blob.test/c", false},
      // A port: that host on that port only; a URL without one goes to its scheme's.
      {"blob.test:8443", "https://blob.test:8443/c", true},
      {"blob.test:8443", "https://a.blob.test:8443/c", true},
      {"blob.test:8443", "https://blob.test:8444/c", false},
      {"blob.test:8443", "https://blob.test/c", false},
      {"blob.test:443", "https://blob.test/c", true},
      {"blob.test:443", "http://blob.test/c", false},
      {"blob.test:80", "http://blob.test/c", true},
      {"blob.test:08443", "https://blob.test:8443/c", true},
      {"blob.test:", "https://blob.test/c", false},
      {"blob.test:x", "https://blob.test/c", false},
      {"other.test:8443,blob.test:9", "https://blob.test:8443/c", false},
      {"other.test:8443,blob.test", "https://blob.test:8443/c", true},
      // Addresses, exact or by prefix, with or without a port.
      {"10.1.2.3", "https://10.1.2.3/c", true},
      {"10.1.2.3", "https://10.1.2.4/c", false},
      {"10.0.0.0/8", "https://10.1.2.3/c", true},
      {"10.0.0.0/8", "https://11.1.2.3/c", false},
      {"10.1.2.0/33", "https://10.1.2.3/c", false},
      {"10.1.2.0/0", "https://10.1.2.3/c", false},
      {"10.1.2.3:8443", "https://10.1.2.3:8443/c", true},
      {"10.1.2.3:8443", "https://10.1.2.3/c", false},
      {"10.0.0.0/8:443", "https://10.1.2.3/c", true},
      {"10", "https://10.1.2.3/c", false},
      {"2001:db8::1", "https://[2001:db8::1]/c", true},
      {"[2001:db8::1]", "https://[2001:db8::1]/c", true},
      {"2001:db8::/32", "https://[2001:db8:5::1]/c", true},
      {"2001:db8::/32", "https://[2001:db9::1]/c", false},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443/c", true},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]/c", false},
      {"[2001:db8::1]:8443", "https://[2001:db8::1%25eth0]:8443/c", true},
      {"10.1.2.3", "https://[::ffff:10.1.2.3]/c", false},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(no_proxy_lists(c.no_proxy, *url), c.direct) << '"' << c.no_proxy << "\" " << c.url;
    const ProxySettings settings{.https_proxy = "http://proxy.test:3128", .http_proxy = "http://proxy.test:3128",
                                 .no_proxy = c.no_proxy};
    EXPECT_EQ(settings.proxy_for(*url), c.direct ? "" : "http://proxy.test:3128") << c.no_proxy << " " << c.url;
  }
}

TEST(Proxy, UpperCaseWinsUnlessEmpty) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}, {"http_proxy", "http://lower:2"}};
  auto settings = ProxySettings::from_environment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(settings.https_proxy, "http://lower:1");
  EXPECT_EQ(settings.http_proxy, "http://upper:2");
  EXPECT_EQ(settings.no_proxy, "");
}

TEST(ProxyUrl, PartsAndDefaults) {
  struct Case {
    std::string value;
    std::string address;
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128", std::nullopt, std::nullopt},
      {"HTTP://Proxy.Corp", "http://Proxy.Corp:1080", std::nullopt, std::nullopt},
      {"https://proxy.corp/", "https://proxy.corp:443", std::nullopt, std::nullopt},
      {"socks5h://[2001:db8::1]:1081", "socks5h://[2001:db8::1]:1081", std::nullopt, std::nullopt},
      {"http://ann@proxy.corp:03128/ignored", "http://proxy.corp:3128", "ann", std::nullopt},
      {"http://ann:@proxy.corp:8080", "http://proxy.corp:8080", "ann", ""},
      {"http://d%5Cann:p%40ss%2Fw:rd%25@10.0.0.1:8080", "http://10.0.0.1:8080", "d\\ann", "p@ss/w:rd%"},
  };
  for (const Case& c : cases) {
    Expected<ProxyUrl> proxy = parse_proxy_url("HTTPS_PROXY", c.value);
    ASSERT_TRUE(proxy.has_value()) << c.value << ": " << proxy.error().text();
    EXPECT_EQ(proxy->address(), c.address) << c.value;
    EXPECT_EQ(proxy->user, c.user) << c.value;
    EXPECT_EQ(proxy->password, c.password) << c.value;
    EXPECT_EQ(proxy->named(), "proxy " + c.address + " (HTTPS_PROXY)");
  }
}

// Every fault is said, with the value shown but never its password.
TEST(ProxyUrl, FaultsAreSaidWithoutThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://ann:se@cret@proxy:3128", "\"http://ann:REDACTED@proxy:3128\": the password holds \"@\", which must be written %40"},
      {"http://ann:se/cret@proxy:3128", "\"http://ann:REDACTED@proxy:3128\": the password holds \"/\", which must be written %2F"},
      {"http://ann:se#cret@proxy:3128", "\"http://ann:REDACTED@proxy:3128\": the password holds \"#\", which must be written %23"},
      {"http://ann:se?cret@proxy:3128", "\"http://ann:REDACTED@proxy:3128\": the password holds \"?\", which must be written %3F"},
      {"http://ann:se%zcret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds a \"%\" that starts no escape: write \"%\" itself as %25"},
      {"http://ann:se\tcret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds a control character, which must be percent-encoded"},
      // The user name cannot be told from the password: all of it is hidden.
      {"http://an@n:secret@proxy:3128", "\"http://REDACTED@proxy:3128\": the user name holds \"@\", which must be written %40"},
      {"http://ann:secret@proxy:0", "\"http://ann:REDACTED@proxy:0\": the port \"0\" is not a number from 1 to 65535"},
      {"http://ann:secret@proxy:3128x", "\"http://ann:REDACTED@proxy:3128x\": the port \"3128x\" is not a number from 1 to 65535"},
      {"http://ann:secret@:3128", "\"http://ann:REDACTED@:3128\": the URL names no host"},
      {"http://ann:secret@pro xy:3128", "\"http://ann:REDACTED@pro xy:3128\": \"pro xy\" is not a host name or address"},
      {"http://2001:db8::1:3128", "\"http://2001:db8::1:3128\": an IPv6 address must be written in brackets: [2001:db8::1]:3128"},
      {"http://[2001:db8::1:3128", "\"http://[2001:db8::1:3128\": the IPv6 address has no closing \"]\""},
      {"ftp://ann:secret@proxy:21",
       "\"ftp://ann:REDACTED@proxy:21\": unsupported proxy scheme \"ftp\" (use http, https, socks4, socks4a, socks5 or socks5h)"},
  };
  for (const auto& [value, want] : cases) {
    Expected<ProxyUrl> proxy = parse_proxy_url("https_proxy", value);
    ASSERT_FALSE(proxy.has_value()) << value;
    EXPECT_EQ(proxy.error().text(), "https_proxy " + want) << value;
    EXPECT_EQ(proxy.error().text().find("cret"), std::string::npos) << proxy.error().text();
  }
}

TEST(ProxyRoute, SaysWhyARequestGoesDirect) {
  ProxySettings settings{.https_proxy = "http://ann:secret@proxy.corp:3128", .http_proxy = "", .no_proxy = ".internal"};
  settings.https_variable = "https_proxy";
  settings.no_proxy_variable = "no_proxy";
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.blob.core.windows.net/c", "through proxy http://proxy.corp:3128 (https_proxy)"},
      {"https://a.internal/c", "direct: no_proxy lists the host"},
      {"https://127.0.0.1:10000/c", "direct: the host is a loopback address"},
      {"http://a.blob.core.windows.net/c", "direct: no HTTP_PROXY or http_proxy is set"},
  };
  for (const auto& [url, want] : cases) {
    Expected<ProxyRoute> route = settings.route_for(*parse_url(url));
    ASSERT_TRUE(route.has_value()) << url;
    EXPECT_EQ(route->describe(), want) << url;
  }
  settings.https_proxy = "http://ann:se@cret@proxy.corp:3128";
  EXPECT_FALSE(settings.route_for(*parse_url("https://a.blob.core.windows.net/c")).has_value());
  EXPECT_TRUE(settings.route_for(*parse_url("https://a.internal/c")).has_value()) << "a host that goes direct needs no proxy";
}

TEST(Loopback, Hosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true}, {"127.255.255.254", true},
      {"[::1]", true},     {"::1", true},       {"[::ffff:127.0.0.1]", true},
      {"126.0.0.1", false}, {"::2", false},     {"localhost.", false}, {"example.com", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_loopback_host(host), want) << host;
}

}  // namespace
}  // namespace fendrel::blobstore
