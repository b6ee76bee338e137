#include "cli/shown_argument.h"

#include "blobstore/redaction_policy.h"
#include "common/ascii.h"
#include "common/quote.h"
#include "http/redaction.h"
#include "http/url.h"

namespace fendrel {
namespace {

bool is_scheme_char(char c) { return is_ascii_letter_or_digit(c) || c == '+' || c == '-' || c == '.'; }

// Where the URL whose "://" stands at `separator` begins: at the longest run
// of scheme characters before it that starts with a letter, else (no
// scheme, as in a URL pasted short) at the "://" itself.
std::size_t url_start(std::string_view text, std::size_t separator) {
  std::size_t start = separator;
  while (start > 0 && is_scheme_char(text[start - 1])) --start;
  while (start < separator && !is_ascii_letter(text[start])) ++start;
  return start;
}

// Whether `url`, whose "://" stands at `separator`, has a query, or user
// information in its authority: what may hold a secret.
bool may_hold_secret(std::string_view url, std::size_t separator) {
  if (url.find('?') != std::string_view::npos) return true;
  const std::size_t authority = separator + 3;
  const std::size_t end = url.find_first_of("/#", authority);
  return url.substr(authority, end == std::string_view::npos ? end : end - authority).find('@') !=
         std::string_view::npos;
}

// Whether the form-encoded `query` has a key whose value is a secret of
// the storage service's (blobstore/redaction_policy.h): a SAS.
bool has_secret(std::string_view query) {
  for (const http::QueryPair& pair : http::parse_form_query(query)) {
    if (blobstore::redaction_policy().is_secret_query_key(pair.key)) return true;
  }
  return false;
}

}  // namespace

std::string without_url_secrets(std::string_view argument) {
  if (const std::size_t separator = argument.find("://"); separator != std::string_view::npos) {
    const std::size_t start = url_start(argument, separator);
    const std::string_view url = argument.substr(start);
    if (!may_hold_secret(url, separator - start)) return std::string(argument);
    return std::string(argument.substr(0, start)) + http::sanitize_url(url, blobstore::redaction_policy());
  }
  // A container URL typed without its scheme ("acct.blob.core.windows.net/
  // c?sv=...&sig=...", or "https:/" for "https://") is no URL, but its query
  // is still the SAS.
  if (const std::size_t question = argument.find('?'); question != std::string_view::npos) {
    const std::string_view query = argument.substr(question + 1);
    if (has_secret(query)) {
      return std::string(argument.substr(0, question + 1)) + http::sanitize_query(query, blobstore::redaction_policy());
    }
  }
  return std::string(argument);
}

std::string shown_argument(std::string_view argument) {
  return visible_text(without_url_secrets(argument), LineFeed::kKept);
}

}  // namespace fendrel
