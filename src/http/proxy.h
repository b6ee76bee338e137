// The proxy a request uses, from the usual environment variables. The
// variables are read once per process (ProxySettings::of_process, safe on
// any thread); the rest are plain functions, used on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"
#include "common/error.h"

namespace fendrel::http {

// A proxy URL from one of the proxy variables, checked and taken apart.
// The user name and password are kept apart from the address, decoded, so
// that no text the HTTP client writes can carry them: it is given the
// address alone and the credentials through options of their own.
struct ProxyUrl {
  std::string variable;  // where it came from: "HTTPS_PROXY", "https_proxy", ...
  std::string scheme;    // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;      // an IPv6 address in brackets
  std::string port;      // the URL's, else 1080 (443 for https)
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded; never shown

  // "scheme://host:port": what the HTTP client is given, and what messages show.
  std::string address() const;
  // "proxy http://host:port (HTTPS_PROXY)", the start of every message about it.
  std::string named() const;
};

// Reads the value of the proxy variable `variable`. Without "scheme://" the
// value means http, as it always has. Errors are one line:
//   HTTPS_PROXY "http://user:REDACTED@pro@xy:3128": the password holds "@", which must be written %40
// naming the variable, showing the value with the password (and, when the
// user name cannot be told from it, the whole user information) as
// REDACTED, and saying what is wrong: an unencoded "@", "/", "?", "#",
// space or control character in the user information, a "%" that starts no
// escape, an unsupported scheme, no host, a host that is no name or
// address, a port that is not a number from 1 to 65535. A path ("/" or
// more) is ignored, as the HTTP client always did.
Expected<ProxyUrl> parse_proxy_url(std::string_view variable, std::string_view value);

// How a request goes out: through `proxy`, or direct for `direct_reason`.
struct ProxyRoute {
  std::optional<ProxyUrl> proxy;
  std::string direct_reason;  // "no HTTPS_PROXY or https_proxy is set", "NO_PROXY lists the host",
                              // "the host is a loopback address"; empty through a proxy
  // "through proxy http://host:port (HTTPS_PROXY)" or "direct: REASON",
  // for the diagnostic log.
  std::string describe() const;
};

struct ProxySettings {
  std::string https_proxy;  // HTTPS_PROXY, or https_proxy when that is empty
  std::string http_proxy;   // HTTP_PROXY, or http_proxy when that is empty
  std::string no_proxy;     // NO_PROXY, or no_proxy when that is empty
  // The variables the values came from, for messages.
  std::string https_variable = "HTTPS_PROXY";
  std::string http_variable = "HTTP_PROXY";
  std::string no_proxy_variable = "NO_PROXY";

  // Reads the variables through `getenv` (the process environment by default).
  static ProxySettings from_environment(
      const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); });

  // The proxy for a request to `url`: "" (go direct) for a loopback host or
  // one that no_proxy lists, otherwise the https or http setting by scheme.
  // The whole decision is made here: the HTTP client is told the result and
  // never reads the variables itself.
  std::string proxy_for(const Url& url) const;

  // The same decision with the proxy's URL checked (parse_proxy_url()'s
  // error when it does not parse) and the reason for going direct.
  Expected<ProxyRoute> route_for(const Url& url) const;

  // The settings of this process, read once, on first use.
  static const ProxySettings& of_process();
};

// Checks once, before anything is sent, that the proxy variable requests
// to `url` would use holds a proxy URL that parses; the error is
// parse_proxy_url()'s. A `url` that does not parse passes: its own check
// reports it.
Status check_process_proxy(std::string_view url);

// True when the NO_PROXY list `no_proxy` covers a request to `url`. The list
// is "*" alone (every host) or entries separated by commas or blanks:
//   example.com, .example.com   that name and every name below it
//   192.168.1.7, 10.0.0.0/8     an address, or the addresses under a prefix
//   2001:db8::1, 2001:db8::/32  likewise for IPv6, with or without brackets
//   example.com:8443            any of the forms above (IPv6 in brackets)
//   [2001:db8::1]:8443          with a port: requests to that port only; a
//                               URL without a port goes to 80 (http) or 443
// Names compare without case and without a trailing dot. This is what
// libcurl does with the list, except that libcurl ignores ports and so
// never matches an entry that has one.
bool no_proxy_lists(std::string_view no_proxy, const Url& url);

// True for "localhost" (any case), 127.0.0.0/8, ::1 and IPv4-mapped
// loopback; IPv6 hosts may carry their brackets.
bool is_loopback_host(std::string_view host);

}  // namespace fendrel::http
