// A proxy URL, from the value of one of the proxy variables, checked and
// taken apart. Plain functions, used on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fendrel::http {

// The user name and password are kept apart from the address, decoded, so
// that no text the HTTP client writes can carry them: it is given the
// address alone and the credentials through options of their own.
struct ProxyUrl {
  std::string variable;                 // where it came from: "HTTPS_PROXY", "https_proxy", ...
  std::string scheme;                   // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;                     // an IPv6 address in brackets
  std::string port;                     // the URL's, else 1080 (443 for https)
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded; never shown

  // "scheme://host:port": what the HTTP client is given, and what messages show.
  std::string address() const;
  // "proxy http://host:port (HTTPS_PROXY)", the start of every message about it.
  std::string named() const;
};

// Reads the value of the proxy variable `variable`. Without "scheme://" the
// value means http. The authority is split as URLs' are (split_authority()
// of url.h), but the user information ends at the last "@" of the whole
// value: a password with an unencoded "@", "/", "?" or "#" is then said to
// be one, instead of spilling into the host or the path, where a message
// would show it. A path ("/" or more) is ignored. Errors are one line:
//   HTTPS_PROXY "http://user:REDACTED@pro@xy:3128": the password holds "@", which must be written %40
// naming the variable, showing the value (up to its path) with the password
// (and, when the user name cannot be told from it, the whole user
// information) as REDACTED, and saying what is wrong: an unencoded "@",
// "/", "?", "#", space or control character in the user information, a "%"
// that starts no escape, an escape of a NUL byte (%00: libcurl takes the
// credentials as C strings, and would send them cut there), an unsupported
// scheme, no host, a host that is no name or address, a port that is not a
// number from 1 to 65535. What stands where the port should be and is no
// number is shown as REDACTED: it is most likely a password typed without
// "@" and the host ("http://ann:secret").
Expected<ProxyUrl> parse_proxy_url(std::string_view variable, std::string_view value);

}  // namespace fendrel::http
