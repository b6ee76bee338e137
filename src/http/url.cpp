// URL parsing, writing and query encoding (url.h); any thread.
#include "http/url.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

#include "common/ascii.h"
#include "common/quote.h"

namespace fendrel::http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The byte comes in unsigned so that the shift gives an index from 0 to 15. A signed 0xC3 would be
// negative and index before the table; here it becomes "%C3".
void append_escaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0xF]);
}

// Each failure of parse_url() gets its text here or in the overload below, so the URL is cut by
// shown_before_query() in one place and no message repeats the query.
Error parse_error(std::string_view text, std::string_view fault) {
  return Error::message(fmt::format("parse URL {}: {}", quote(shown_before_query(text)), fault));
}

Error parse_error(std::string_view text, const Error& fault) {
  return Error::wrap(fmt::format("parse URL {}: ", quote(shown_before_query(text))), fault);
}

// Fails, naming the first bad one, unless every "%" in `s` starts a
// two-digit hex escape.
Status check_escapes(std::string_view s) {
  // Decodes only for the check and drops the result. The default PercentDecoding refuses a bad
  // escape, and that refusal is the error passed on.
  if (auto decoded = percent_decode(s, {}); !decoded) return fail(decoded.error());
  return {};
}

// RFC 3986's character classes for the authority. Bytes from 0x80 up pass
// wherever a name may stand, so that internationalised names written as
// such reach the HTTP client, which converts them.
bool is_unreserved(char c) {
  return is_ascii_letter_or_digit(c) || std::string_view("-._~").find(c) != std::string_view::npos;
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Fails on the first byte of `s` that `allowed` rejects, naming it and
// `where`; then on the first bad percent-escape.
template <typename Allowed>
Status check_characters(std::string_view s, std::string_view where, Allowed allowed) {
  for (char c : s) {
    // "%" passes here whatever `allowed` says, because check_escapes() judges it afterwards. In
    // "%zz^" the "^" is therefore reported, not the earlier bad escape.
    if (c != '%' && !is_non_ascii(c) && !allowed(c)) {
      return fail(Error::message(fmt::format("invalid character {} in {}", quote(std::string_view(&c, 1)), where)));
    }
  }
  return check_escapes(s);
}

// An IP literal's inside: an IPv6 address, optionally with a zone ("%25"
// and the zone's name, RFC 6874), or a future form ("v", hex digits, ".",
// then unreserved, sub-delims or ":").
bool is_ip_literal(std::string_view inside) {
  if (inside.size() > 1 && (inside.front() == 'v' || inside.front() == 'V')) {
    std::size_t dot = inside.find('.');
    // Hex digits must stand before the dot and something must follow it: "v1.x" passes, while
    // "v.x" (dot at 1) and "v1." do not.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (hex_digit_value(c) < 0) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view address = inside;
  // Only "%25" opens a zone: "fe80::1%25eth0" gives the address "fe80::1" and the name "eth0".
  // With a bare "%", as in "fe80::1%eth0", the whole text goes to inet_pton(), which refuses it.
  if (std::size_t zone = inside.find("%25"); zone != std::string_view::npos) {
    std::string_view name = inside.substr(zone + 3);
    if (name.empty() || !check_escapes(name)) return false;
    for (char c : name) {
      if (!is_unreserved(c) && c != '%') return false;
    }
    address = inside.substr(0, zone);
  }
  in6_addr parsed{};
  // inet_pton() wants a terminated string, hence the copy. parse_url() has already refused NUL
  // bytes, so c_str() cannot cut the address short. An empty address is refused too.
  return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ], with the host a bracketed
// IP literal or a name (or IPv4 address) holding no ":". The user
// information cannot hold an "@", so a second one is a fault, not part of
// the host; a second ":" after the host is a fault of the port.
Status parse_authority(std::string_view text, std::string_view authority, Url& url) {
  const AuthorityParts parts = split_authority(authority);
  if (parts.userinfo) {
    auto allowed = [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; };
    if (auto ok = check_characters(*parts.userinfo, "user information", allowed); !ok) {
      return fail(parse_error(text, ok.error()));
    }
    // Set before the host and port are checked, so `url` may be half filled on failure;
    // parse_url() then returns the error and drops it.
    url.userinfo = std::string(*parts.userinfo);
  }
  // Must come before the brackets are stripped below: "[::1" would lose its "1" instead of a "]",
  // leaving "::", which is a valid address.
  if (parts.fault == AuthorityParts::Fault::kUnclosedBracket) return fail(parse_error(text, "missing ']' in host"));
  if (parts.bracketed) {
    if (!is_ip_literal(parts.host.substr(1, parts.host.size() - 2))) {
      return fail(parse_error(text, fmt::format("invalid IP address {} in host", quote(parts.host))));
    }
    if (parts.fault == AuthorityParts::Fault::kJunkAfterBracket) {
      return fail(
          parse_error(text, fmt::format("invalid character {} after host", quote(parts.after_bracket.substr(0, 1)))));
    }
  } else {
    auto allowed = [](char c) { return is_unreserved(c) || is_sub_delim(c); };
    if (auto ok = check_characters(parts.host, "host name", allowed); !ok) {
      return fail(parse_error(text, ok.error()));
    }
  }
  const std::string_view port = parts.port.value_or("");
  // An empty port passes: "host:" is accepted and stored like "host", so write_url() leaves the
  // ":" out. For "a:80:80" the port is "80:80", which fails on its second ":".
  if (parts.port && !std::all_of(port.begin(), port.end(), is_ascii_digit)) {
    return fail(parse_error(text, fmt::format("invalid port {} after host", quote(fmt::format(":{}", port)))));
  }
  url.host = std::string(parts.host);
  url.port = std::string(port);
  return {};
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_percent_escape(std::string_view text, std::size_t at) {
  // The length is tested first, so both digits can be read: in "%4" at the end of the text the
  // test is 0 + 2 < 2, which is false.
  return at + 2 < text.size() && text[at] == '%' && hex_digit_value(text[at + 1]) >= 0 &&
         hex_digit_value(text[at + 2]) >= 0;
}

Expected<std::string> percent_decode(std::string_view text, PercentDecoding how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_percent_escape(text, i)) {
      // Decoded bytes are not looked at again: "%2541" becomes "%41", not "A". For the same reason
      // "%2B" stays a plus sign even when "+" means a space.
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else if (text[i] == '%' && how.bad_escape == PercentDecoding::BadEscape::kRefused) {
      return fail(Error::message(
          fmt::format("invalid URL escape {}", quote(text.substr(i, std::min<std::size_t>(3, text.size() - i))))));
    } else if (how.plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      // Also takes a "%" that starts no escape when `how` keeps it, and a "+" when it does not
      // mean a space.
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parts are views into `authority`, so they are good only as long as the text behind it.
AuthorityParts split_authority(std::string_view authority) {
  AuthorityParts parts;
  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
  }
  if (host.starts_with('[')) {
    parts.bracketed = true;
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      // The port stays unset here, since without the "]" no ":" can be told from those of the
      // address.
      parts.fault = AuthorityParts::Fault::kUnclosedBracket;
      parts.host = host;
      return parts;
    }
    const std::string_view after = host.substr(close + 1);
    parts.host = host.substr(0, close + 1);
    if (after.starts_with(':')) {
      parts.port = after.substr(1);
    } else if (!after.empty()) {
      parts.fault = AuthorityParts::Fault::kJunkAfterBracket;
      parts.after_bracket = after;
    }
    return parts;
  }
  const std::size_t colon = host.find(':');
  parts.host = host.substr(0, colon);
  // "host:" sets the port to an empty view while "host" leaves it nullopt, so a caller can tell
  // the two apart.
  if (colon != std::string_view::npos) parts.port = host.substr(colon + 1);
  return parts;
}

std::optional<unsigned> decimal_number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large is refused, not wrapped: with a 32-bit unsigned, "4294967296" gives nullopt.
  // Leading zeros are fine, so "0080" gives 80.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string redact_password(std::string_view userinfo) {
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(userinfo);
  // Everything after the first ":" is hidden, so "u:p:q" becomes "u:REDACTED"; so does "u:", whose
  // password is empty.
  return fmt::format("{}:{}", userinfo.substr(0, colon), kRedacted);
}

std::string shown_before_query(std::string_view text) {
  // The cut comes first so that a "//" or "@" in the query or fragment is not mistaken for part of
  // the authority.
  std::string cut(text.substr(0, text.find_first_of("?#")));
  // An authority follows the scheme's "://", or a leading "//" (a
  // network-path reference).
  const std::size_t authority = cut.starts_with("//") ? 0 : cut.find("://");
  if (authority == std::string::npos) return cut;
  const std::size_t start = cut.starts_with("//") ? 2 : authority + 3;
  const std::size_t end = cut.find('/', start);
  // The last "@" of the authority: a malformed one may hold several, and
  // everything before it is user information.
  const std::size_t at = cut.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) {
    // redact_password() returns a string of its own before replace() changes `cut`, so the view
    // passed to it is not read afterwards.
    cut.replace(start, at - start, redact_password(std::string_view(cut).substr(start, at - start)));
  }
  return cut;
}

std::string Url::host_port() const { return port.empty() ? host : host + ":" + port; }

Expected<Url> parse_url(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Runs before anything is split, so no part of a Url as written holds a control character. A
    // decoded path still may, since "%0A" becomes a line feed.
    if (byte < 0x20 || byte == 0x7F) return fail(parse_error(text, "invalid control character in URL"));
  }
  Url url;
  std::string_view rest = text;

  // The fragment is taken off first because it may hold any later delimiter: "a#b?c" has the
  // fragment "b?c" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    if (auto ok = check_escapes(*url.fragment); !ok) return fail(parse_error(text, ok.error()));
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to
  // the first ":"; anything else before a ":" means there is no scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_ascii_letter(c)) continue;
    if (is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these, so "1a:b" has none and is refused further down
      // for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(parse_error(text, "missing protocol scheme"));
      url.scheme = std::string(rest.substr(0, i));
      url.scheme = ascii_lower(url.scheme);
      rest = rest.substr(i + 1);
    }
    // Reached after a scheme was taken, or at a byte no scheme may hold: "a/b:c" stops at the "/"
    // and stays relative.
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // Kept without checking its escapes. "a?" gives an empty query rather than nullopt, so
    // write_url() puts the "?" back.
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Such a colon would read as the end of a scheme. A slash before it removes the doubt: "./a:b"
  // passes, as its first segment is ".".
  if (url.scheme.empty() && !rest.starts_with('/')) {
    std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return fail(parse_error(text, "first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The slash stays with the path, so "//host/p" gives the path "/p". Without a slash the path
    // is empty; substr(npos) would throw.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    if (auto parsed = parse_authority(text, authority, url); !parsed) return fail(parsed.error());
  }

  Expected<std::string> path = percent_decode(rest, {});
  if (!path) return fail(parse_error(text, path.error()));
  // From here on an escaped delimiter looks like a plain one: "a%2Fb" is held, and written again,
  // as "a/b".
  url.path = std::move(*path);
  return url;
}

std::string encode_path(std::string_view decoded) {
  // "%" is not among these, so a decoded "%41" is written as "%2541" and parses back to the same
  // path.
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(decoded.size() + decoded.size() / 4);
  for (char c : decoded) {
    if (is_ascii_letter_or_digit(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      append_escaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Only the path is encoded here. The user information, host, query and fragment go out as stored,
// so whoever fills a Url by hand must encode them first.
std::string write_url(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.userinfo) out += *url.userinfo + "@";
    out += url.host_port();
    // Without this slash the path would run into the authority: host "h" and path "p" would be
    // written as "//hp".
    if (!url.path.empty() && url.path.front() != '/') out += "/";
  }
  out += encode_path(url.path);
  if (url.raw_query) out += "?" + *url.raw_query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::vector<QueryPair> parse_form_query(std::string_view raw) {
  std::vector<QueryPair> pairs;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    // Without "=" the whole piece is the key, so "a" and "a=" give the same pair. "a=b=c" has the
    // value "b=c".
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Expected<std::string> decoded_key = percent_decode(key, {.plus_is_space = true});
    Expected<std::string> decoded_value = percent_decode(value, {.plus_is_space = true});
    // A bad escape in the key or the value costs only this pair; the rest of the query is still
    // read and no error is reported.
    if (!decoded_key || !decoded_value) continue;
    pairs.push_back({std::move(*decoded_key), std::move(*decoded_value)});
  }
  return pairs;
}

namespace {

// Keeps fewer bytes than encode_path(): "&", "=" and "+" must be escaped here, or
// parse_form_query() would split at them or read a space.
void append_form_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (is_ascii_letter_or_digit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, static_cast<unsigned char>(c));
    }
  }
}

}  // namespace

std::string encode_form_query(std::vector<QueryPair> pairs) {
  // Sorts the function's own copy, so the caller's order is untouched. Comparison is by byte
  // value, which puts "B" before "a".
  std::stable_sort(pairs.begin(), pairs.end(), [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  std::string out;
  for (const QueryPair& pair : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first one, even when a
    // key and value are both empty.
    if (!out.empty()) out.push_back('&');
    append_form_escaped(out, pair.key);
    out.push_back('=');
    append_form_escaped(out, pair.value);
  }
  return out;
}

void set_query_value(std::vector<QueryPair>& pairs, std::string_view key, std::string value) {
  // `key` must not point into `pairs`: erasing moves and destroys elements, and the key is copied
  // only afterwards. The new pair goes to the end, not to the place of the old one.
  std::erase_if(pairs, [&](const QueryPair& p) { return p.key == key; });
  pairs.push_back({std::string(key), std::move(value)});
}

}  // namespace fendrel::http
