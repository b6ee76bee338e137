// The redirects the transport follows (redirect.h), on the caller's thread.
#include "http/curl/redirect.h"

#include <string_view>

#include "common/ascii.h"

namespace fendrel::http::curl {
namespace {

// A 300 or 304 is not in the list, so even with a Location it stays the final response.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view effective_port(const Url& url) {
  // "0443" becomes "443" and equals the https default; "000" stops at "0", so it is not taken for
  // an absent port. The view points into `url` and must not outlive it.
  std::string_view port = url.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && ascii_equal_ignoring_case(a.host, b.host) && effective_port(a) == effective_port(b);
}

std::optional<Url> redirect_to_follow(CURL* easy, const Response& response, const Url& target) {
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the request's URL; the string belongs
  // to `easy`, so it is parsed while the handle lives.
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (!is_redirect(response.status) || location == nullptr) return std::nullopt;
  Expected<Url> next = parse_url(location);
  if (!next || !same_origin(*next, target)) return std::nullopt;
  return std::move(*next);
}

}  // namespace fendrel::http::curl
