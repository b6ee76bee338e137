// URLs: RFC 3986 parsing and writing, the path encoding, and the form
// encoding of queries. Plain functions, used on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fendrel::http {

// A parsed URI reference.
struct Url {
  std::string scheme;                    // lower case; empty for a relative reference
  bool has_authority = false;            // "//" was present
  std::optional<std::string> userinfo;   // as written, without the "@"
  std::string host;                      // as written; an IP literal keeps its brackets, and
                                         // only inside them may a ":" stand
  std::string port;                      // digits only; empty when absent
  std::string path;                      // percent-escapes decoded
  std::optional<std::string> raw_query;  // as written, without "?"; nullopt when there was no "?"
  std::optional<std::string> fragment;   // as written, without "#"

  // host, then ":" and the port when there is one.
  std::string host_port() const;
};

// An authority as written, split at its delimiters and not checked: the
// first step of parse_url(), and of a proxy setting's parse (proxy_url.h),
// each of which checks the parts by its own rules and words.
struct AuthorityParts {
  std::optional<std::string_view> userinfo;  // before the last "@"
  std::string_view host;                     // an IP literal keeps its brackets
  bool bracketed = false;                    // the host is "[" ... "]"
  std::optional<std::string_view> port;      // after the ":" that ends the host
  // A bracketed host without its "]" (host: all that follows the "@"), or
  // with something but ":" after it (the port is not set).
  enum class Fault { kNone, kUnclosedBracket, kJunkAfterBracket } fault = Fault::kNone;
  std::string_view after_bracket;  // what follows the "]" of kJunkAfterBracket
};

// Splits `authority` = [ userinfo "@" ] host [ ":" port ]. The user
// information ends at the last "@" (it may hold no "@" itself, so a second
// one is its fault, not the host's). A host that starts with "[" ends at
// the first "]"; any other host ends at its first ":", and the port is all
// that follows (a second ":" then stands in the port).
AuthorityParts split_authority(std::string_view authority);

// Parses `text` as an RFC 3986 URI reference. The authority follows the
// RFC's grammar: user information without "@", a host that is a bracketed
// IP literal or a name without ":" (bytes from 0x80 up allowed in names),
// a port of digits only. The error names the fault and never repeats the
// query (it may hold a secret).
Expected<Url> parse_url(std::string_view text);

// The value of the hex digit `c` (0-9, a-f, A-F), or -1.
int hex_digit_value(char c);

// Whether text[at] starts a percent escape: "%" and two hex digits of
// either case.
bool starts_percent_escape(std::string_view text, std::size_t at);

// How percent_decode() reads what is not an escape.
struct PercentDecoding {
  // "+" read as a space, as the form encoding of a query has it.
  bool plus_is_space = false;
  // A "%" that starts no escape: a failure (what a URL may not hold), or
  // kept as it stands (text that only may hold escapes, as an echo has them).
  enum class BadEscape { kRefused, kKept } bad_escape = BadEscape::kRefused;
};

// `text` with each percent escape as the byte it names (a byte of any value,
// NUL included). Fails only when `how` refuses a bad escape:
// "invalid URL escape "%zz"" (the "%" and at most two bytes after it).
Expected<std::string> percent_decode(std::string_view text, PercentDecoding how);

// The number that `digits` (decimal digits only: a port, a prefix length)
// write; nullopt for any other text or a number beyond `unsigned`.
std::optional<unsigned> decimal_number(std::string_view digits);

// The word that stands for a hidden value (a secret, or what may hold one)
// in every text the HTTP client shows.
inline constexpr std::string_view kRedacted = "REDACTED";

// "user:password" as "user:REDACTED"; a user name alone is no secret.
std::string redact_password(std::string_view userinfo);

// What of a URL that may not parse can be shown: everything before its query
// or fragment (either may hold a secret), with a password in the user
// information shown as REDACTED.
std::string shown_before_query(std::string_view text);

// The URL written out: scheme ":", "//" authority, encode_path(path), "?" and
// the raw query when there was one, "#" and the fragment when there was one.
std::string write_url(const Url& url);

// Each byte of `decoded` kept when it is an ASCII letter or digit or one of
// - . _ ~ $ & + , / : ; = @, otherwise "%" and two upper-case hex digits.
std::string encode_path(std::string_view decoded);

struct QueryPair {
  std::string key;
  std::string value;
};

// Decodes a form-encoded query: split at "&", key and value at the first "=",
// "+" read as a space, percent-escapes decoded. Empty pieces are skipped;
// pieces holding ";" or a bad escape are dropped.
std::vector<QueryPair> parse_form_query(std::string_view raw);

// Writes pairs sorted by key (ascending bytes; a stable sort keeps the order
// of equal keys), joined by "&". Letters, digits, - _ . ~ stay; a space
// becomes "+"; every other byte becomes "%" and two upper-case hex digits.
std::string encode_form_query(std::vector<QueryPair> pairs);

// Sets `key` to `value` in `pairs`, replacing every pair of that key.
void set_query_value(std::vector<QueryPair>& pairs, std::string_view key, std::string value);

}  // namespace fendrel::http
