// What of a request's URL, of a header and of a response's text may be
// shown. Which query values are secrets, which one may be shown and which
// header values a log may show is not the HTTP client's to know: the
// service built on it hands it a RedactionPolicy. With that policy a URL is
// shown with its query values as REDACTED (but the one shown key's), a
// response's text with every echo of a secret value redacted, and control
// characters made visible so that a server cannot steer the user's
// terminal. Plain functions, used on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace fendrel::http {

// What may be shown. Keys and header names compare without ASCII case. A
// default policy shows no query value and no header value, and takes every
// query value for a secret.
struct RedactionPolicy {
  // The query keys whose values are secrets that a response may echo;
  // nullopt: every key's but `shown_query_key`'s.
  std::optional<std::vector<std::string>> secret_query_keys = std::nullopt;
  // The one query key whose value a shown URL keeps; empty: none.
  std::string shown_query_key = {};
  // The header names whose values a log shows; every other value is
  // shown as REDACTED.
  std::vector<std::string> shown_headers = {};

  bool is_secret_query_key(std::string_view key) const;
  bool is_shown_query_key(std::string_view key) const;
  bool shows_header_value(std::string_view name) const;
};

// `text` with every echo of a secret query value (secret_query_keys of
// `policy`) of `request_url` replaced by "REDACTED". An echo is the value as
// sent, percent-decoded or form-decoded, each of its characters written as
// itself or as
//   - a percent escape, either case of hex digits: %2B, %2b;
//   - a JSON escape: \u002b, \u002B, and \/ for a slash (also with the
//     backslash doubled, as in the quoted form of a text);
//   - an XML or HTML character reference: &#43;, &#x2B;, &#x2b;, &plus;,
//     &sol;, &equals;.
// Only whole echoes are replaced; every other byte stands. A value of fewer
// than 8 characters (decoded) is not searched for: it would match ordinary
// words, and URLs shown elsewhere hide every query value anyway. Time is
// linear in the size of `text`.
std::string redact_request_secrets(std::string_view text, const Url& request_url, const RedactionPolicy& policy);

// `text`, which a response for `request_url` carried (reason phrase, header
// value, body, or a cause that may quote them), as the user may read it:
// the secrets redacted, then control characters made visible
// (with_visible_controls() of common/quote.h).
std::string response_text_to_show(std::string_view text, const Url& request_url, const RedactionPolicy& policy);

// `url` with every query value but that of the policy's shown key shown as
// "REDACTED", keys in ascending byte order, form-encoded, and a password in
// the user information as REDACTED. A URL that does not parse is cut before
// its query.
std::string sanitize_url(std::string_view url, const RedactionPolicy& policy);

// A query (without its "?") as sanitize_url() shows it: every value but that
// of the shown key as "REDACTED", keys in ascending byte order, form-encoded;
// pieces that do not decode are left out.
std::string sanitize_query(std::string_view raw_query, const RedactionPolicy& policy);

}  // namespace fendrel::http
