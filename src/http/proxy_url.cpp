// Proxy URLs (proxy_url.h); any thread.
#include "http/proxy_url.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/quote.h"
#include "http/url.h"

namespace fendrel::http {
namespace {

// Turns the value of a proxy variable into a ProxyUrl, or into an error that names the variable
// and shows the value with kRedacted in place of the password after a user name. parse_proxy_url
// first splits the value and builds that printable form, because every later error starts with it.
// It then checks scheme, user name and password, host and port in that order, and stops at the
// first fault. User name and password are decoded only after check_userinfo_part has passed them.
constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// What is wrong with a user name or password as written in a URL, or
// nothing. `what` is "user name" or "password".
Status check_userinfo_part(std::string_view part, std::string_view what) {
  // Each text completes a sentence that starts with the part's name, and none repeats the part
  // itself, which may be a password.
  const auto fault = [&](std::string_view text) { return fail(Error::message(fmt::format("the {} {}", what, text))); };
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c < 0x20 || c == 0x7F) return fault("holds a control character, which must be percent-encoded");
    switch (c) {
      case '@': return fault("holds \"@\", which must be written %40");
      case '/': return fault("holds \"/\", which must be written %2F");
      case '?': return fault("holds \"?\", which must be written %3F");
      case '#': return fault("holds \"#\", which must be written %23");
      case ' ': return fault("holds a space, which must be written %20");
      case '%':
        // Must come before the digits at i + 1 and i + 2 are read, since a "%" may be the last
        // character.
        if (!starts_percent_escape(part, i)) {
          return fault("holds a \"%\" that starts no escape: write \"%\" itself as %25");
        }
        if (hex_digit_value(part[i + 1]) == 0 && hex_digit_value(part[i + 2]) == 0) {
          return fault("holds %00, a NUL byte, which cannot be sent");
        }
        // Steps over the two digits; the loop's own increment then passes the last of them.
        i += 2;
        break;
      default: break;
    }
  }
  return {};
}

// A part that check_userinfo_part() passed, decoded.
std::string decoded(std::string_view part) { return *percent_decode(part, {}); }

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_letter_or_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Dotted IPv4 addresses pass as well, being digits and dots.
bool is_host_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy.
bool is_ipv6(std::string_view s) {
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

}  // namespace

// Leaves out user name and password, so named() and the messages built on it do not carry them.
std::string ProxyUrl::address() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::string ProxyUrl::named() const { return fmt::format("proxy {} ({})", address(), variable); }

Expected<ProxyUrl> parse_proxy_url(std::string_view variable, std::string_view value) {
  ProxyUrl proxy;
  proxy.variable = std::string(variable);
  proxy.scheme = "http";
  std::string_view rest = value;
  std::string shown;  // the value as a message may show it
  if (const std::size_t sep = value.find("://"); sep != std::string_view::npos && is_scheme(value.substr(0, sep))) {
    proxy.scheme = ascii_lower(value.substr(0, sep));
    shown = std::string(value.substr(0, sep + 3));
    rest = value.substr(sep + 3);
  }
  // The authority runs to the first "/", "?" or "#" after the last "@".
  const std::size_t at = rest.rfind('@');
  // Searching from here keeps a raw "/" in a password inside the userinfo: "u:a/b@host:1/x" gives
  // the authority "u:a/b@host:1", and the password check can then name the "/".
  const std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  const std::size_t end = rest.find_first_of("/?#", host_start);
  const std::string_view authority = rest.substr(0, end);
  const AuthorityParts parts = split_authority(authority);
  // An unbracketed IPv6 address is said to be one; any other text after the
  // host's ":" must be the port.
  const std::string_view host_port = authority.substr(host_start);
  const bool unbracketed_ipv6 =
      !parts.bracketed && parts.port && parts.port->find(':') != std::string_view::npos && is_ipv6(host_port);
  // Text that is no number after the host's ":" may be a password whose "@host" was forgotten, as
  // in "user:secret", so messages hide it.
  const bool port_is_secret = parts.port && !parts.port->empty() && !unbracketed_ipv6 && !is_digits(*parts.port);

  const std::string_view userinfo = parts.userinfo.value_or("");
  // The first ":" divides: "a:b:c" is user "a" and password "b:c". Without a colon the whole
  // userinfo is the user name.
  const std::size_t colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  const Status user_ok = check_userinfo_part(user, "user name");
  if (parts.userinfo) {
    // A user name that is not well formed may be (part of) the password.
    if (!user_ok) {
      shown += kRedacted;
    } else {
      shown += std::string(user);
      if (colon != std::string_view::npos) shown += fmt::format(":{}", kRedacted);
    }
    shown += "@";
  }
  shown += port_is_secret ? fmt::format("{}:{}", parts.host, kRedacted) : std::string(host_port);
  const std::string where = fmt::format("{} {}: ", variable, quote(shown));
  const auto problem = [&](std::string what) { return fail(Error::message(where + what)); };

  if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes), proxy.scheme) == std::end(kProxySchemes)) {
    return problem(fmt::format("unsupported proxy scheme {} (use http, https, socks4, socks4a, socks5 or socks5h)",
                               quote(proxy.scheme)));
  }
  if (parts.userinfo) {
    if (!user_ok) return fail(Error::wrap(where, user_ok.error()));
    // The password is assigned only when a ":" was written; "u:@host" assigns an empty one.
    if (colon != std::string_view::npos) {
      const std::string_view password = userinfo.substr(colon + 1);
      if (auto ok = check_userinfo_part(password, "password"); !ok) return fail(Error::wrap(where, ok.error()));
      proxy.password = decoded(password);
    }
    proxy.user = decoded(user);
  }

  if (parts.bracketed) {
    // Comes before the brackets are cut off below, which takes the last character to be "]".
    if (parts.fault == AuthorityParts::Fault::kUnclosedBracket) {
      return problem("the IPv6 address has no closing \"]\"");
    }
    const std::string_view inner = parts.host.substr(1, parts.host.size() - 2);
    if (!is_ipv6(inner)) return problem(fmt::format("{} is not an IPv6 address", quote(inner)));
    if (parts.fault == AuthorityParts::Fault::kJunkAfterBracket) {
      return problem("the IPv6 address must be followed by \":\" and the port");
    }
  } else {
    if (unbracketed_ipv6) return problem("an IPv6 address must be written in brackets: [2001:db8::1]:3128");
    if (parts.host.empty()) return problem("the URL names no host");
    if (!is_host_name(parts.host)) return problem(fmt::format("{} is not a host name or address", quote(parts.host)));
  }
  // An IPv6 host keeps its brackets, which address() needs to set the port apart from it.
  proxy.host = std::string(parts.host);
  const std::string_view port = parts.port.value_or("");
  // "host" and "host:" both end here; an http proxy gets 1080 like the socks ones, and only https
  // differs.
  if (port.empty()) {
    proxy.port = proxy.scheme == "https" ? "443" : "1080";
  } else {
    const std::optional<unsigned> number = decimal_number(port);
    // Tested before the message that quotes the port, so that a possible password is not printed;
    // a number out of range, such as 70000, is quoted.
    if (port_is_secret) return problem("the port is not a number from 1 to 65535");
    if (!number || *number < 1 || *number > 65535) {
      return problem(fmt::format("the port {} is not a number from 1 to 65535", quote(port)));
    }
    proxy.port = std::to_string(*number);
  }
  return proxy;
}

}  // namespace fendrel::http
