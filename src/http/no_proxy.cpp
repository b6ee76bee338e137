// Which hosts a request reaches without its proxy (no_proxy.h); any thread.
#include "http/no_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/ascii.h"
#include "http/url.h"

namespace fendrel::http {
namespace {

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
    target.name = ascii_lower(host);
    if (target.name.ends_with('.')) target.name.pop_back();
  }
  if (!url.port.empty()) {
    target.port = decimal_number(url.port).value_or(0);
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
  if (port && (target.port == 0 || decimal_number(*port) != target.port)) return false;

  if (target.ip) {
    std::string_view address = host;
    unsigned bits = target.ip->bits();
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
      address = host.substr(0, slash);
      const std::optional<unsigned> prefix = decimal_number(host.substr(slash + 1));
      if (!prefix || *prefix > bits) return false;
      if (*prefix != 0) bits = *prefix;  // "/0" compares the whole address, as libcurl has it
    }
    const std::optional<IpAddress> listed = parse_ip(address);
    return listed && listed->family == target.ip->family && same_prefix(*listed, *target.ip, bits);
  }

  std::string name = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.empty()) return false;
  if (name == target.name) return true;
  return target.name.size() > name.size() && target.name.ends_with(name) &&
         target.name[target.name.size() - name.size() - 1] == '.';
}

}  // namespace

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
  const std::string h = ascii_lower(host);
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
