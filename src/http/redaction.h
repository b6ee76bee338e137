// What of a request's URL and of a response's text may be shown. A request
// URL may carry a shared access signature in its query: its "sig" value is
// the secret, and only "api-version" is no secret. So a URL is shown with
// every other query value as REDACTED, a response's text with the signature
// redacted wherever it echoes it, and control characters made visible so
// that a server cannot steer the user's terminal. Plain functions, used on
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/url.h"

namespace fendrel::http {

// `text` with every echo of the signature (each "sig" query value) of
// `request_url` replaced by "REDACTED". An echo is the signature as sent,
// percent-decoded or form-decoded, each of its characters written as itself
// or as
//   - a percent escape, either case of hex digits: %2B, %2b;
//   - a JSON escape: \u002b, \u002B, and \/ for a slash (also with the
//     backslash doubled, as in the quoted form of a text);
//   - an XML or HTML character reference: &#43;, &#x2B;, &#x2b;, &plus;,
//     &sol;, &equals;.
// Only whole echoes are replaced; every other byte stands. A signature of
// fewer than 8 characters (decoded) is not searched for: a real one has 44,
// and a short one would match ordinary words. URLs shown elsewhere hide every
// query value anyway. Time is linear in the size of `text`.
std::string redact_request_signature(std::string_view text, const Url& request_url);

// `text`, which a response for `request_url` carried (reason phrase, header
// value, body, or a cause that may quote them), as the user may read it:
// the signature redacted, then control characters made visible
// (with_visible_controls() of common/quote.h).
std::string response_text_to_show(std::string_view text, const Url& request_url);

// `url` with every query value but that of api-version shown as "REDACTED",
// keys in ascending byte order, form-encoded. A URL that does not parse is
// cut before its query.
std::string sanitize_url(std::string_view url);

// A query (without its "?") as sanitize_url() shows it: every value but that
// of api-version as "REDACTED", keys in ascending byte order, form-encoded;
// pieces that do not decode are left out.
std::string sanitize_query(std::string_view raw_query);

}  // namespace fendrel::http
