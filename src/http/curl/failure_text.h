// libcurl's words for a failure, made fit to show: they may name URLs (a
// redirect target, say) and, in theory, the proxy's password. Runs on the
// caller's thread, once a transfer has ended.
#pragma once

#include <optional>
#include <string>

#include "http/proxy_url.h"
#include "http/url.h"

namespace fendrel::http::curl {

// `cause` with every URL in it cut before its query or fragment and its
// user information shown as REDACTED, and every value of `url`'s own query
// of 8 characters or more shown as REDACTED.
std::string scrub_cause(std::string cause, const Url& url);

// `text` with the proxy's password shown as REDACTED. libcurl is never
// given the password in a URL, so its texts should never hold it: this is
// the second lock. Passwords under 4 characters are left alone, as they
// would mangle ordinary words.
std::string without_proxy_password(std::string text, const std::optional<ProxyUrl>& proxy);

}  // namespace fendrel::http::curl
