// What of a request's URL and a response's text may be shown (redaction.h); any thread.
#include "http/redaction.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/quote.h"

namespace fendrel::http {
namespace {

constexpr std::size_t kShortestSearchedSecret = 8;

// Decoded as an echo may have it: an escape that is no escape stands.
std::string decoded(std::string_view text, bool plus_is_space) {
  return *percent_decode(text, {.plus_is_space = plus_is_space, .bad_escape = PercentDecoding::BadEscape::kKept});
}

// The secret values of `url` in each form an echo may start from: as sent,
// percent-decoded and form-decoded. The form as sent also catches a second
// round of percent-encoding (%252B), since its "%" may itself be escaped.
std::vector<std::string> secret_forms(const Url& url, const RedactionPolicy& policy) {
  std::vector<std::string> forms;
  if (!url.raw_query) return forms;
  std::string_view query = *url.raw_query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!policy.is_secret_query_key(decoded(piece.substr(0, eq), false))) continue;
    const std::string_view raw = piece.substr(eq + 1);
    if (decoded(raw, false).size() < kShortestSearchedSecret) continue;
    for (std::string form : {std::string(raw), decoded(raw, false), decoded(raw, true)}) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  return forms;
}

// The number of the `max_digits` or fewer digits of `base` at text[at] that
// end right before a ";", or nullopt; `value` receives their number.
std::optional<std::size_t> reference_digits(std::string_view text, std::size_t at, int base, std::size_t max_digits,
                                            unsigned& value) {
  value = 0;
  std::size_t n = 0;
  for (; at + n < text.size() && n <= max_digits; ++n) {
    const char c = text[at + n];
    const int digit = base == 16 ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) break;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (n == 0 || n > max_digits || at + n >= text.size() || text[at + n] != ';') return std::nullopt;
  return n;
}

// Appends to `ends` the end of each way in which text[at...] writes the
// byte `c`: itself, a percent escape, a JSON escape or a character
// reference. At most two ways apply at once (the byte itself when it is the
// "%", "\" or "&" that also starts an escape).
void add_ends_of(std::string_view text, std::size_t at, unsigned char c, std::vector<std::size_t>& ends) {
  if (at >= text.size()) return;
  const std::string_view rest = text.substr(at);
  if (static_cast<unsigned char>(rest[0]) == c) ends.push_back(at + 1);
  if (starts_percent_escape(rest, 0) && hex_digit_value(rest[1]) * 16 + hex_digit_value(rest[2]) == c) {
    ends.push_back(at + 3);
  }
  if (c >= 0x80) return;  // JSON and HTML escape characters, not bytes
  if (rest.size() >= 2 && rest[0] == '\\') {
    // The quoted form of a text (an error that quotes a header) doubles the
    // backslash of a JSON escape.
    const std::size_t slashes = rest[1] == '\\' ? 2 : 1;
    const std::string_view escape = rest.substr(slashes);
    if (c == '/' && escape.starts_with('/')) ends.push_back(at + slashes + 1);
    if (escape.size() >= 5 && escape[0] == 'u' && escape[1] == '0' && escape[2] == '0' &&
        hex_digit_value(escape[3]) >= 0 && hex_digit_value(escape[4]) >= 0 &&
        hex_digit_value(escape[3]) * 16 + hex_digit_value(escape[4]) == c) {
      ends.push_back(at + slashes + 5);
    }
  }
  if (rest.size() >= 4 && rest[0] == '&') {
    if (rest[1] == '#') {
      const bool hex = rest[2] == 'x' || rest[2] == 'X';
      const std::size_t digits_at = at + (hex ? 3 : 2);
      unsigned value = 0;
      if (auto n = reference_digits(text, digits_at, hex ? 16 : 10, 8, value); n && value == c) {
        ends.push_back(digits_at + *n + 1);
      }
      return;
    }
    for (auto [name, named] : {std::pair<std::string_view, char>{"&plus;", '+'}, {"&sol;", '/'}, {"&equals;", '='}}) {
      if (named == static_cast<char>(c) && rest.starts_with(name)) ends.push_back(at + name.size());
    }
  }
}

// Whether text[at] can begin a written form of the byte `c`.
bool may_start(char byte, char c) { return byte == c || byte == '%' || byte == '\\' || byte == '&'; }

// Finds the longest echo of `form` that begins at `start`: the set of places
// where the first k characters of `form` may end is carried from character
// to character (it rarely holds more than one place). Returns the end of
// the echo, or `start` when there is none.
std::size_t echo_end(std::string_view text, std::size_t start, std::string_view form, std::vector<std::size_t>& ends,
                     std::vector<std::size_t>& next) {
  ends.assign(1, start);
  for (char c : form) {
    next.clear();
    for (std::size_t at : ends) add_ends_of(text, at, static_cast<unsigned char>(c), next);
    if (next.empty()) return start;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    ends.swap(next);
  }
  return ends.back();
}

}  // namespace

bool RedactionPolicy::is_secret_query_key(std::string_view key) const {
  if (!secret_query_keys) return !is_shown_query_key(key);
  return std::any_of(secret_query_keys->begin(), secret_query_keys->end(),
                     [&](const std::string& secret) { return ascii_equal_ignoring_case(key, secret); });
}

bool RedactionPolicy::is_shown_query_key(std::string_view key) const {
  return !shown_query_key.empty() && ascii_equal_ignoring_case(key, shown_query_key);
}

bool RedactionPolicy::shows_header_value(std::string_view name) const {
  return std::any_of(shown_headers.begin(), shown_headers.end(),
                     [&](const std::string& shown) { return ascii_equal_ignoring_case(name, shown); });
}

std::string redact_request_secrets(std::string_view text, const Url& request_url, const RedactionPolicy& policy) {
  const std::vector<std::string> forms = secret_forms(request_url, policy);
  if (forms.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> ends, next;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    for (const std::string& form : forms) {
      if (may_start(text[at], form.front())) end = std::max(end, echo_end(text, at, form, ends, next));
    }
    if (end > at) {
      out += kRedacted;
      at = end;
    } else {
      out.push_back(text[at]);
      ++at;
    }
  }
  return out;
}

std::string response_text_to_show(std::string_view text, const Url& request_url, const RedactionPolicy& policy) {
  return with_visible_controls(redact_request_secrets(text, request_url, policy));
}

std::string sanitize_query(std::string_view raw_query, const RedactionPolicy& policy) {
  std::vector<QueryPair> kept;
  std::map<std::string, bool> redacted;
  for (auto& pair : parse_form_query(raw_query)) {
    if (policy.is_shown_query_key(pair.key)) {
      kept.push_back(std::move(pair));
    } else if (!redacted[pair.key]) {
      redacted[pair.key] = true;
      kept.push_back(QueryPair{std::move(pair.key), std::string(kRedacted)});
    }
  }
  return encode_form_query(std::move(kept));
}

std::string sanitize_url(std::string_view url, const RedactionPolicy& policy) {
  auto parsed = parse_url(url);
  if (!parsed) {
    // Never echo what could be a query, nor a password.
    return shown_before_query(url);
  }
  if (parsed->userinfo) parsed->userinfo = redact_password(*parsed->userinfo);
  if (parsed->raw_query) {
    const bool was_empty = parsed->raw_query->empty();
    std::string encoded = sanitize_query(*parsed->raw_query, policy);
    if (!encoded.empty() || was_empty) {
      parsed->raw_query = std::move(encoded);
    } else {
      parsed->raw_query.reset();
    }
  }
  return write_url(*parsed);
}

}  // namespace fendrel::http
