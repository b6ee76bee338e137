#include "cli/shown_argument.h"

#include "blobstore/pipeline.h"
#include "blobstore/url.h"
#include "common/quote.h"

namespace fendrel {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where the URL whose "://" stands at `separator` begins: the longest run of
// scheme characters before it that starts with a letter; npos when none.
std::size_t scheme_start(std::string_view text, std::size_t separator) {
  std::size_t start = separator;
  while (start > 0 && is_scheme_char(text[start - 1])) --start;
  while (start < separator && !is_alpha(text[start])) ++start;
  return start < separator ? start : std::string_view::npos;
}

// Whether `url` (from its scheme on) has a query, or user information in
// its authority: what may hold a secret.
bool may_hold_secret(std::string_view url) {
  if (url.find('?') != std::string_view::npos) return true;
  const std::size_t authority = url.find("://") + 3;
  const std::size_t end = url.find_first_of("/#", authority);
  return url.substr(authority, end == std::string_view::npos ? end : end - authority).find('@') !=
         std::string_view::npos;
}

}  // namespace

std::string without_url_secrets(std::string_view argument) {
  for (std::size_t separator = argument.find("://"); separator != std::string_view::npos;
       separator = argument.find("://", separator + 1)) {
    const std::size_t start = scheme_start(argument, separator);
    if (start == std::string_view::npos) continue;
    const std::string_view url = argument.substr(start);
    if (!may_hold_secret(url)) return std::string(argument);
    return std::string(argument.substr(0, start)) + blobstore::sanitize_url(url);
  }
  return std::string(argument);
}

std::string shown_argument(std::string_view argument) {
  return visible_text(without_url_secrets(argument), LineFeed::kKept);
}

}  // namespace fendrel
