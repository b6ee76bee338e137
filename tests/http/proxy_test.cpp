// The choice of proxy: the variables, NO_PROXY, proxy URLs and routes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "http/no_proxy.h"
#include "http/proxy.h"
#include "http/url.h"

namespace fendrel::http {
namespace {

// The address of the proxy a request to `url` goes through; "" direct.
std::string proxy_of(const ProxySettings& settings, const Url& url) {
  Expected<ProxyRoute> route = settings.route_for(url);
  EXPECT_TRUE(route.has_value()) << route.error().text();
  return route && route->proxy ? route->proxy->address() : std::string();
}

TEST(Proxy, ChosenByScheme) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "http://secure-proxy:3128"},
                                            {"http_proxy", "http://plain-proxy:3128"},
                                            {"no_proxy", ".internal"}};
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
    EXPECT_EQ(proxy_of(settings, *parsed), want) << url;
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
    const ProxySettings settings{
        .https_proxy = "http://proxy.test:3128", .http_proxy = "http://proxy.test:3128", .no_proxy = c.no_proxy};
    EXPECT_EQ(proxy_of(settings, *url), c.direct ? "" : "http://proxy.test:3128") << c.no_proxy << " " << c.url;
  }
}

TEST(Proxy, UpperCaseWinsUnlessEmpty) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", ""},
                                            {"https_proxy", "http://lower:1"},
                                            {"HTTP_PROXY", "http://upper:2"},
                                            {"http_proxy", "http://lower:2"}};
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
      {"http://ann:se@cret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds \"@\", which must be written %40"},
      {"http://ann:se/cret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds \"/\", which must be written %2F"},
      {"http://ann:se#cret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds \"#\", which must be written %23"},
      {"http://ann:se?cret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds \"?\", which must be written %3F"},
      {"http://ann:se%zcret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds a \"%\" that starts no escape: write \"%\" itself as "
       "%25"},
      {"http://ann:se\tcret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds a control character, which must be percent-encoded"},
      // The user name cannot be told from the password: all of it is hidden.
      {"http://an@n:secret@proxy:3128",
       "\"http://REDACTED@proxy:3128\": the user name holds \"@\", which must be written %40"},
      {"http://ann:secret@proxy:0", "\"http://ann:REDACTED@proxy:0\": the port \"0\" is not a number from 1 to 65535"},
      {"http://ann:secret@proxy:70000",
       "\"http://ann:REDACTED@proxy:70000\": the port \"70000\" is not a number from 1 to 65535"},
      // What stands where the port should be and is no number may be a
      // password typed without "@" and the host: it is not shown.
      {"http://ann:secret@proxy:3128x",
       "\"http://ann:REDACTED@proxy:REDACTED\": the port is not a number from 1 to 65535"},
      {"http://ann:Pr0xyPassw0rd", "\"http://ann:REDACTED\": the port is not a number from 1 to 65535"},
      {"ann:Pr0xyPassw0rd", "\"ann:REDACTED\": the port is not a number from 1 to 65535"},
      {"http://ann:Pr0xy:Passw0rd/", "\"http://ann:REDACTED\": the port is not a number from 1 to 65535"},
      {"http://ann:Pr0xy%Passw0rd", "\"http://ann:REDACTED\": the port is not a number from 1 to 65535"},
      {"http://ann:Pr0xyPassw0rd?x", "\"http://ann:REDACTED\": the port is not a number from 1 to 65535"},
      {"http://[2001:db8::1]:Pr0xyPassw0rd",
       "\"http://[2001:db8::1]:REDACTED\": the port is not a number from 1 to 65535"},
      {":Pr0xyPassw0rd", "\":REDACTED\": the URL names no host"},
      // libcurl takes the credentials as C strings: a NUL would cut them.
      {"http://ann:PW%00cret@proxy:3128",
       "\"http://ann:REDACTED@proxy:3128\": the password holds %00, a NUL byte, which cannot be sent"},
      {"http://an%00n:secret@proxy:3128",
       "\"http://REDACTED@proxy:3128\": the user name holds %00, a NUL byte, which cannot be sent"},
      {"http://ann:secret@:3128", "\"http://ann:REDACTED@:3128\": the URL names no host"},
      {"http://ann:secret@pro xy:3128",
       "\"http://ann:REDACTED@pro xy:3128\": \"pro xy\" is not a host name or address"},
      {"http://2001:db8::1:3128",
       "\"http://2001:db8::1:3128\": an IPv6 address must be written in brackets: [2001:db8::1]:3128"},
      {"http://[2001:db8::1:3128", "\"http://[2001:db8::1:3128\": the IPv6 address has no closing \"]\""},
      {"ftp://ann:secret@proxy:21",
       "\"ftp://ann:REDACTED@proxy:21\": unsupported proxy scheme \"ftp\" (use http, https, socks4, socks4a, socks5 or "
       "socks5h)"},
  };
  for (const auto& [value, want] : cases) {
    Expected<ProxyUrl> proxy = parse_proxy_url("https_proxy", value);
    ASSERT_FALSE(proxy.has_value()) << value;
    EXPECT_EQ(proxy.error().text(), "https_proxy " + want) << value;
    EXPECT_EQ(proxy.error().text().find("cret"), std::string::npos) << proxy.error().text();
    EXPECT_EQ(proxy.error().text().find("Passw0rd"), std::string::npos) << proxy.error().text();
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
  EXPECT_TRUE(settings.route_for(*parse_url("https://a.internal/c")).has_value())
      << "a host that goes direct needs no proxy";
}

TEST(Loopback, Hosts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true}, {"LOCALHOST", true},   {"127.0.0.1", true},          {"127.255.255.254", true},
      {"[::1]", true},     {"::1", true},         {"[::ffff:127.0.0.1]", true}, {"126.0.0.1", false},
      {"::2", false},      {"localhost.", false}, {"example.com", false},       {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_loopback_host(host), want) << host;
}

}  // namespace
}  // namespace fendrel::http
