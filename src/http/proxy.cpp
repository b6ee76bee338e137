// Choosing the proxy from the environment (proxy.h); any thread.
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/quote.h"

namespace fendrel::http {
namespace {

// The value of `upper`, or of `lower` when that is empty; `variable` is set
// to the name that gave it (`upper` when neither did).
std::string first_set(const std::function<const char*(const char*)>& getenv, const char* upper,
                      const char* lower, std::string& variable) {
  variable = upper;
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') {
    v = getenv(lower);
    if (v != nullptr && *v != '\0') variable = lower;
  }
  return v == nullptr ? std::string() : std::string(v);
}

constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What is wrong with a user name or password as written in a URL, or
// nullopt. `what` is "user name" or "password".
std::optional<std::string> userinfo_fault(std::string_view part, std::string_view what) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c < 0x20 || c == 0x7F) {
      return fmt::format("the {} holds a control character, which must be percent-encoded", what);
    }
    switch (c) {
      case '@': return fmt::format("the {} holds \"@\", which must be written %40", what);
      case '/': return fmt::format("the {} holds \"/\", which must be written %2F", what);
      case '?': return fmt::format("the {} holds \"?\", which must be written %3F", what);
      case '#': return fmt::format("the {} holds \"#\", which must be written %23", what);
      case ' ': return fmt::format("the {} holds a space, which must be written %20", what);
      case '%':
        if (i + 2 >= part.size() || hex_digit(part[i + 1]) < 0 || hex_digit(part[i + 2]) < 0) {
          return fmt::format("the {} holds a \"%\" that starts no escape: write \"%\" itself as %25", what);
        }
        i += 2;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

// Decodes the %XX escapes of a part that userinfo_fault() passed.
std::string percent_decoded(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      out.push_back(static_cast<char>(hex_digit(part[i + 1]) * 16 + hex_digit(part[i + 2])));
      i += 2;
    } else {
      out.push_back(part[i]);
    }
  }
  return out;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_host_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port or prefix length written in decimal; nullopt when it is not one.
std::optional<unsigned> decimal(std::string_view s) {
  unsigned value = 0;
  if (!is_digits(s)) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An IPv4 or IPv6 address in network byte order (4 or 16 bytes).
struct IpAddress {
  int family = 0;
  unsigned char bytes[16] = {};
  unsigned bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  IpAddress ip;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// True when the first `bits` bits of `a` and `b` agree.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return ((a.bytes[whole] ^ b.bytes[whole]) & mask) == 0;
}

// The host a request goes to, as NO_PROXY entries are compared with it.
struct RequestHost {
  std::optional<IpAddress> ip;  // an address literal
  std::string name;             // otherwise: lower case, without a trailing dot
  unsigned port = 0;            // the URL's port, else the scheme's; 0 when unknown
};

RequestHost request_host(const Url& url) {
  RequestHost target;
  std::string_view host = url.host;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // the zone does not take part
  }
  target.ip = parse_ip(host);
  if (!target.ip) {
    target.name = lower_case(host);
    if (target.name.ends_with('.')) target.name.pop_back();
  }
  if (!url.port.empty()) {
    target.port = decimal(url.port).value_or(0);
  } else if (url.scheme == "https") {
    target.port = 443;
  } else if (url.scheme == "http") {
    target.port = 80;
  }
  return target;
}

// One NO_PROXY entry against the request's host. Names match themselves and
// every name below them (a leading dot changes nothing); addresses match
// exactly or, with "/bits", by prefix. An entry with ":port" (IPv6 addresses
// then in brackets) matches only requests to that port.
bool entry_matches(std::string_view entry, const RequestHost& target) {
  std::string_view host = entry;
  std::optional<std::string_view> port;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: a name or IPv4 address and its port. More: a bare IPv6
    // address, which cannot carry a port.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (port && (target.port == 0 || decimal(*port) != target.port)) return false;

  if (target.ip) {
    std::string_view address = host;
    unsigned bits = target.ip->bits();
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
      address = host.substr(0, slash);
      const std::optional<unsigned> prefix = decimal(host.substr(slash + 1));
      if (!prefix || *prefix > bits) return false;
      if (*prefix != 0) bits = *prefix;  // "/0" compares the whole address, as libcurl has it
    }
    const std::optional<IpAddress> listed = parse_ip(address);
    return listed && listed->family == target.ip->family && same_prefix(*listed, *target.ip, bits);
  }

  std::string name = lower_case(host);
  if (name.ends_with('.')) name.pop_back();
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.empty()) return false;
  if (name == target.name) return true;
  return target.name.size() > name.size() && target.name.ends_with(name) &&
         target.name[target.name.size() - name.size() - 1] == '.';
}

}  // namespace

std::string ProxyUrl::address() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::string ProxyUrl::named() const { return fmt::format("proxy {} ({})", address(), variable); }

Expected<ProxyUrl> parse_proxy_url(std::string_view variable, std::string_view value) {
  ProxyUrl proxy;
  proxy.variable = std::string(variable);
  proxy.scheme = "http";
  std::string_view rest = value;
  std::string shown;  // the value as a message may show it
  if (const std::size_t sep = value.find("://"); sep != std::string_view::npos && is_scheme(value.substr(0, sep))) {
    proxy.scheme = lower_case(value.substr(0, sep));
    shown = std::string(value.substr(0, sep + 3));
    rest = value.substr(sep + 3);
  }
  // The last "@" ends the user information: host and port hold none, and a
  // password with an unencoded "@", "/" or "#" would otherwise spill into
  // the host or the path, where no message may show it.
  std::string_view userinfo;
  bool has_userinfo = false;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    has_userinfo = true;
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  const std::optional<std::string> user_fault = userinfo_fault(user, "user name");
  if (has_userinfo) {
    // A user name that is not well formed may be (part of) the password.
    if (user_fault) {
      shown += "REDACTED";
    } else {
      shown += std::string(user);
      if (colon != std::string_view::npos) shown += ":REDACTED";
    }
    shown += "@";
  }
  shown += std::string(authority);
  const auto problem = [&](std::string what) {
    return fail(Error::message(fmt::format("{} {}: {}", variable, quote(shown), what)));
  };

  if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes), proxy.scheme) == std::end(kProxySchemes)) {
    return problem(fmt::format("unsupported proxy scheme {} (use http, https, socks4, socks4a, socks5 or socks5h)",
                               quote(proxy.scheme)));
  }
  if (has_userinfo) {
    if (user_fault) return problem(*user_fault);
    if (colon != std::string_view::npos) {
      if (auto fault = userinfo_fault(userinfo.substr(colon + 1), "password")) return problem(*fault);
      proxy.password = percent_decoded(userinfo.substr(colon + 1));
    }
    proxy.user = percent_decoded(user);
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return problem("the IPv6 address has no closing \"]\"");
    proxy.host = std::string(authority.substr(0, close + 1));
    in6_addr address{};
    const std::string inner(authority.substr(1, close - 1));
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
      return problem(fmt::format("{} is not an IPv6 address", quote(inner)));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return problem("the IPv6 address must be followed by \":\" and the port");
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t port_colon = authority.find(':');
    if (port_colon != std::string_view::npos && authority.find(':', port_colon + 1) != std::string_view::npos) {
      return problem("an IPv6 address must be written in brackets: [2001:db8::1]:3128");
    }
    const std::string_view host = authority.substr(0, port_colon);
    if (host.empty()) return problem("the URL names no host");
    if (!is_host_name(host)) return problem(fmt::format("{} is not a host name or address", quote(host)));
    proxy.host = std::string(host);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  if (port.empty()) {
    proxy.port = proxy.scheme == "https" ? "443" : "1080";
  } else {
    const std::optional<unsigned> number = decimal(port);
    if (!number || *number < 1 || *number > 65535) {
      return problem(fmt::format("the port {} is not a number from 1 to 65535", quote(port)));
    }
    proxy.port = std::to_string(*number);
  }
  return proxy;
}

std::string ProxyRoute::describe() const {
  return proxy ? "through " + proxy->named() : "direct: " + direct_reason;
}

ProxySettings ProxySettings::from_environment(const std::function<const char*(const char*)>& getenv) {
  ProxySettings s;
  s.https_proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy", s.https_variable);
  s.http_proxy = first_set(getenv, "HTTP_PROXY", "http_proxy", s.http_variable);
  s.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy", s.no_proxy_variable);
  return s;
}

const ProxySettings& ProxySettings::of_process() {
  static const ProxySettings settings = from_environment();
  return settings;
}

Expected<ProxyRoute> ProxySettings::route_for(const Url& url) const {
  ProxyRoute route;
  if (is_loopback_host(url.host)) {
    route.direct_reason = "the host is a loopback address";
  } else if (no_proxy_lists(no_proxy, url)) {
    route.direct_reason = no_proxy_variable + " lists the host";
  } else if (url.scheme != "https" && url.scheme != "http") {
    route.direct_reason = "no proxy for scheme " + url.scheme;
  } else {
    const bool https = url.scheme == "https";
    const std::string& value = https ? https_proxy : http_proxy;
    if (value.empty()) {
      route.direct_reason = https ? "no HTTPS_PROXY or https_proxy is set" : "no HTTP_PROXY or http_proxy is set";
    } else {
      Expected<ProxyUrl> proxy = parse_proxy_url(https ? https_variable : http_variable, value);
      if (!proxy) return fail(proxy.error());
      route.proxy = std::move(*proxy);
    }
  }
  return route;
}

std::string ProxySettings::proxy_for(const Url& url) const {
  if (is_loopback_host(url.host) || no_proxy_lists(no_proxy, url)) return {};
  if (url.scheme == "https") return https_proxy;
  if (url.scheme == "http") return http_proxy;
  return {};
}

Status check_process_proxy(std::string_view url) {
  Expected<Url> parsed = parse_url(url);
  if (!parsed) return {};
  Expected<ProxyRoute> route = ProxySettings::of_process().route_for(*parsed);
  if (!route) return fail(route.error());
  return {};
}

bool no_proxy_lists(std::string_view no_proxy, const Url& url) {
  constexpr std::string_view kSeparators = ", \t";
  const std::size_t first = no_proxy.find_first_not_of(kSeparators);
  if (first == std::string_view::npos) return false;
  if (no_proxy.substr(first, no_proxy.find_last_not_of(kSeparators) + 1 - first) == "*") return true;

  const RequestHost target = request_host(url);
  for (std::size_t at = first; at < no_proxy.size();) {
    const std::size_t end = std::min(no_proxy.find_first_of(kSeparators, at), no_proxy.size());
    if (end > at && entry_matches(no_proxy.substr(at, end - at), target)) return true;
    at = no_proxy.find_first_not_of(kSeparators, end);
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace fendrel::http
