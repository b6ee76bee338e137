// Which redirects the transport follows. libcurl would follow them to any
// host and scheme, turn a PUT into a GET on a 303, and send the signed URL and
// the body along; the transport follows them itself (curl_transport.cpp), only
// to the request's own scheme, host and port, with the same method, headers
// and body whatever the status, at most kMaxRedirects times. Runs on the
// caller's thread, once a transfer has ended.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "http/message.h"
#include "http/url.h"

namespace fendrel::http::curl {

inline constexpr long kMaxRedirects = 10;

// The port a URL reaches, with the scheme's default filled in.
std::string_view effective_port(const Url& url);

// Same scheme, host and port. Only there may a redirect take the request:
// the signed URL and the body travel with it.
bool same_origin(const Url& a, const Url& b);

// Where the response of the ended transfer `easy` to `target` redirects
// the request, when that is a redirect to follow; nullopt when the response
// is the final one (no redirect status, no Location, or another origin).
std::optional<Url> redirect_to_follow(CURL* easy, const Response& response, const Url& target);

}  // namespace fendrel::http::curl
