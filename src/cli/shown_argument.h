// How an error line of the command line shows an argument it echoes.
//
// A container URL carries its SAS in the query, and a user in a hurry types
// it where the file goes, after a second file, or as "-url URL" (which is
// -u with the value "rl" followed by the URL as the file). Echoing such an
// argument exactly as typed would print the SAS; so an argument holding a URL
// with a query or user information is shown with the URL in the sanitized
// form of request URLs, and every other argument exactly as typed.
#pragma once

#include <string>
#include <string_view>

namespace fendrel {

// `argument` with a URL in it that has a query or user information shown as
// http::sanitize_url() shows request URLs with the storage service's
// policy (blobstore/redaction_policy.h): every query value but
// api-version's as "REDACTED", a password as "REDACTED" (a URL that does not
// parse is cut before its query). The URL starts at the scheme before the
// first "://" (or at the "://" when no scheme precedes it) and runs to the
// end of the argument, as it does in a typed argument ("--url=https://...",
// "/home/ann/https://..."). Without "://", a query (after the first "?")
// that holds a "sig" key is a SAS all the same, and shows as
// http::sanitize_query() writes it with that policy. Any other argument is returned
// unchanged.
std::string without_url_secrets(std::string_view argument);

// without_url_secrets(argument), for showing bare in an error line: control,
// invisible and bidirectional characters as the quoted form's escapes, a
// line feed kept (the error line splits and indents there).
std::string shown_argument(std::string_view argument);

}  // namespace fendrel
