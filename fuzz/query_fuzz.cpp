// The form query parser and writer, and the URL sanitizer. The input is
// used both as a raw query and as a whole URL. The sanitizer's properties:
// no secret of the input (a query value but api-version's, a password) is in
// the shown form, whether the URL parses or not; the shown form of a shown
// form is itself; a URL that parses is shown with its parts, one that does
// not is cut before its query.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blobstore/redaction_policy.h"
#include "fuzz_check.h"
#include "http/redaction.h"
#include "http/url.h"

namespace {

bool is_allowed(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key == "api-version";
}

// `text` with "+" read as a space and each valid percent-escape decoded; any
// other byte stands. Used alike on the input and the shown form, so that a
// secret shown in another encoding is still found.
std::string loosely_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether `text` is a URL scheme: a letter, then letters, digits, "+", "-"
// and ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Where the secrets of `url` are, read from its text: each query value but
// api-version's, and the password of the user information. Offsets and
// lengths into `url`. Of a URL that `parses`, an authority follows a scheme
// (else "h/://:x@" is a path); of one that does not, any "://" may start one.
std::vector<std::pair<std::size_t, std::size_t>> secret_ranges(std::string_view url, bool parses) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::size_t hash = url.find('#');
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos && question < hash) {
    const std::size_t end = hash == std::string_view::npos ? url.size() : hash;
    for (std::size_t at = question + 1; at <= end;) {
      std::size_t amp = url.find('&', at);
      if (amp == std::string_view::npos || amp > end) amp = end;
      const std::string_view piece = url.substr(at, amp - at);
      if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
        if (!is_allowed(loosely_decoded(piece.substr(0, eq)))) ranges.emplace_back(at + eq + 1, piece.size() - eq - 1);
      }
      at = amp + 1;
    }
  }
  // The authority: after a leading "//", else after the first "://", up to
  // "/", "?" or "#"; its user information is everything before its last
  // "@". (A "://" further on is part of a path.)
  std::size_t start = url.find("://");
  if (start != std::string_view::npos && parses && !is_scheme(url.substr(0, start))) start = std::string_view::npos;
  if (start != std::string_view::npos) start += 3;
  if (url.starts_with("//")) start = 2;
  if (start != std::string_view::npos) {
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) ranges.emplace_back(start + colon + 1, at - colon - 1);
  }
  return ranges;
}

// Shorter secrets match ordinary text by chance.
constexpr std::size_t kShortestCheckedSecret = 6;

// No secret of `url` is in `shown`: every secret long enough to tell, and not
// also a part of the URL that may be shown, is absent from the shown form
// (both loosely decoded, each REDACTED taken out).
void check_no_secret_shown(std::string_view url, bool parses, const std::string& shown) {
  const auto ranges = secret_ranges(url, parses);
  std::string open(url);
  // Back to front, so that earlier offsets stay valid; ranges do not overlap
  // (the password is before the query).
  auto sorted = ranges;
  std::sort(sorted.begin(), sorted.end());
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) open.replace(it->first, it->second, "\n");
  // The writer shows a key given without a value as "key=", so a secret
  // ending in "=" may be spelled by such a key and the writer's "=".
  std::string open_written = open;
  if (const std::size_t question = open.find('?'); question != std::string::npos) {
    const std::size_t end = std::min(open.find('#', question), open.size());
    std::string query;
    for (std::size_t at = question + 1; at <= end;) {
      std::size_t amp = open.find('&', at);
      if (amp == std::string::npos || amp > end) amp = end;
      const std::string_view piece = std::string_view(open).substr(at, amp - at);
      if (!query.empty() || at > question + 1) query += '&';
      query += piece;
      if (piece.find('=') == std::string_view::npos) query += '=';
      at = amp + 1;
    }
    open_written = open.substr(0, question + 1) + query + open.substr(end);
  }
  const std::string open_text = loosely_decoded(open) + "\n" + loosely_decoded(open_written);
  std::string shown_text = shown;
  for (std::size_t at = 0; (at = shown_text.find("REDACTED", at)) != std::string::npos;)
    shown_text.replace(at, 8, "\n");
  shown_text = loosely_decoded(shown_text);
  for (const auto& [at, size] : ranges) {
    const std::string secret = loosely_decoded(url.substr(at, size));
    if (secret.size() < kShortestCheckedSecret || open_text.find(secret) != std::string::npos) continue;
    FUZZ_CHECK(shown_text.find(secret) == std::string::npos, shown + " shows the secret " + secret);
  }
}

void check_sanitized(std::string_view url) {
  const std::string shown = fendrel::http::sanitize_url(url, fendrel::blobstore::redaction_policy());
  auto original = fendrel::http::parse_url(url);
  check_no_secret_shown(url, original.has_value(), shown);
  if (!original) {
    // Cut before anything that could be a query.
    FUZZ_CHECK(shown.find_first_of("?#") == std::string::npos, shown);
    return;
  }
  // Requests always carry an absolute URL; a relative reference written out
  // may not parse back (a colon in its first segment).
  if (original->scheme.empty() || !original->has_authority) return;
  // Nor does a host holding an unbracketed ":" besides the port's ("h:1]:"),
  // which no request can reach anyway.
  if (original->host.find(':') != std::string::npos && original->host.front() != '[') return;
  // Showing is stable: the shown form of a shown form is itself.
  const std::string shown_again = fendrel::http::sanitize_url(shown, fendrel::blobstore::redaction_policy());
  FUZZ_CHECK(shown_again == shown, shown + " is shown as " + shown_again);
  auto parsed = fendrel::http::parse_url(shown);
  FUZZ_CHECK(parsed.has_value(), shown);
  FUZZ_CHECK(parsed->host == original->host && parsed->path == original->path && parsed->scheme == original->scheme,
             shown);
  FUZZ_CHECK(original->raw_query.has_value() || !parsed->raw_query.has_value(), shown);
  if (!parsed->raw_query) return;
  // Every value shown is REDACTED but api-version's, and that one is the
  // original's.
  std::vector<std::string> allowed_values;
  for (const auto& p : fendrel::http::parse_form_query(*original->raw_query))
    if (is_allowed(p.key)) allowed_values.push_back(p.value);
  for (const auto& p : fendrel::http::parse_form_query(*parsed->raw_query)) {
    if (is_allowed(p.key)) {
      FUZZ_CHECK(std::find(allowed_values.begin(), allowed_values.end(), p.value) != allowed_values.end(), shown);
    } else {
      FUZZ_CHECK(p.value == "REDACTED", shown + " shows the value of " + p.key);
    }
  }
  // The raw query text shows no piece the parser would have dropped (a piece
  // holding ";" or a bad escape could still carry a secret).
  const std::string& q = *parsed->raw_query;
  std::size_t pieces = q.empty() ? 0 : static_cast<std::size_t>(std::count(q.begin(), q.end(), '&')) + 1;
  FUZZ_CHECK(pieces == fendrel::http::parse_form_query(q).size(), shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Writing parsed pairs and parsing them again gives them back, sorted by key.
  auto pairs = fendrel::http::parse_form_query(in);
  const std::string encoded = fendrel::http::encode_form_query(pairs);
  auto again = fendrel::http::parse_form_query(encoded);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const fendrel::http::QueryPair& a, const fendrel::http::QueryPair& b) { return a.key < b.key; });
  FUZZ_CHECK(again.size() == pairs.size(), encoded);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(again[i].key == pairs[i].key && again[i].value == pairs[i].value, encoded);
  }
  FUZZ_CHECK(fendrel::http::encode_form_query(again) == encoded, encoded);

  // set_query_value leaves exactly one pair of the key.
  fendrel::http::set_query_value(pairs, "sig", "x");
  FUZZ_CHECK(
      std::count_if(pairs.begin(), pairs.end(), [](const fendrel::http::QueryPair& p) { return p.key == "sig"; }) == 1,
      encoded);

  check_sanitized(in);
  check_sanitized("https://account.blob.core.windows.net/c?" + std::string(in));
  return 0;
}
