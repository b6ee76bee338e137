// libcurl's failure words made fit to show (failure_text.h), on the caller's thread.
#include "http/curl/failure_text.h"

#include <algorithm>
#include <string_view>

namespace fendrel::http::curl {

std::string scrub_cause(std::string cause, const Url& url) {
  std::string out;
  std::size_t i = 0;
  while (i < cause.size()) {
    std::size_t scheme = cause.find("://", i);
    if (scheme == std::string::npos) break;
    std::size_t end = cause.find_first_of(" \t\r\n'\"<>", scheme);
    if (end == std::string::npos) end = cause.size();
    std::size_t query = cause.find_first_of("?#", scheme);
    // No user information either: the text before a URL's last "@" may be
    // a password, also one whose unencoded "/" or "?" cut the URL short.
    const std::size_t at = cause.rfind('@', end);
    if (at != std::string::npos && at > scheme) {
      out.append(cause, i, scheme + 3 - i);
      out.append(kRedacted).append("@");
      out.append(cause, at + 1, std::min(cause.find_first_of("?#", at), end) - at - 1);
    } else {
      out.append(cause, i, std::min(query, end) - i);
    }
    i = end;
  }
  out.append(cause, std::min(i, cause.size()));
  if (url.raw_query) {
    for (const auto& pair : parse_form_query(*url.raw_query)) {
      // Short values ("c", "https") are not secrets and would mangle the text.
      if (pair.value.size() < 8) continue;
      for (std::size_t at; (at = out.find(pair.value)) != std::string::npos;) {
        out.replace(at, pair.value.size(), kRedacted);
      }
    }
  }
  return out;
}

std::string without_proxy_password(std::string text, const std::optional<ProxyUrl>& proxy) {
  if (!proxy || !proxy->password || proxy->password->size() < 4) return text;
  for (std::size_t at = 0; (at = text.find(*proxy->password, at)) != std::string::npos; at += kRedacted.size()) {
    text.replace(at, proxy->password->size(), kRedacted);
  }
  return text;
}

}  // namespace fendrel::http::curl
