// The proxy a request uses, from the usual environment variables. The
// variables are read once per process (ProxySettings::of_process, safe on
// any thread); the rest are plain functions, used on the caller's thread.
// The proxy URL itself is read by proxy_url.h, the hosts that go direct
// are those of no_proxy.h.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/proxy_url.h"
#include "http/url.h"

namespace fendrel::http {

// How a request goes out: through `proxy`, or direct for `direct_reason`.
struct ProxyRoute {
  std::optional<ProxyUrl> proxy;
  std::string direct_reason;  // "no HTTPS_PROXY or https_proxy is set", "NO_PROXY lists the host",
                              // "the host is a loopback address"; empty through a proxy
  // "through proxy http://host:port (HTTPS_PROXY)" or "direct: REASON",
  // for the diagnostic log.
  std::string describe() const;
};

struct ProxySettings {
  std::string https_proxy;  // HTTPS_PROXY, or https_proxy when that is empty
  std::string http_proxy;   // HTTP_PROXY, or http_proxy when that is empty
  std::string no_proxy;     // NO_PROXY, or no_proxy when that is empty
  // The variables the values came from, for messages.
  std::string https_variable = "HTTPS_PROXY";
  std::string http_variable = "HTTP_PROXY";
  std::string no_proxy_variable = "NO_PROXY";

  // Reads the variables through `getenv` (the process environment by default).
  static ProxySettings from_environment(const std::function<const char*(const char*)>& getenv = [](const char* name) {
    return std::getenv(name);
  });

  // The route of a request to `url`: direct for a loopback host, one that
  // no_proxy lists (no_proxy.h) or a scheme other than http and https, else
  // through the https or http setting by scheme (direct when it is empty).
  // The proxy's URL is checked: parse_proxy_url()'s error when it does not
  // parse. The whole decision is made here: the HTTP client is told the
  // result and never reads the variables itself.
  Expected<ProxyRoute> route_for(const Url& url) const;

  // The settings of this process, read once, on first use.
  static const ProxySettings& of_process();
};

// Checks once, before anything is sent, that the proxy variable requests
// to `url` would use holds a proxy URL that parses; the error is
// parse_proxy_url()'s. A `url` that does not parse passes: its own check
// reports it.
Status check_process_proxy(std::string_view url);

}  // namespace fendrel::http
