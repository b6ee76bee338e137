// The proxy a request uses, from the usual environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "blobstore/url.h"

namespace fendrel::blobstore {

struct ProxySettings {
  std::string https_proxy;  // HTTPS_PROXY, or https_proxy when that is empty
  std::string http_proxy;   // HTTP_PROXY, or http_proxy when that is empty
  std::string no_proxy;     // NO_PROXY, or no_proxy when that is empty

  // Reads the variables through `getenv` (the process environment by default).
  static ProxySettings from_environment(
      const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); });

  // The proxy for a request to `url`: the https or http setting by scheme,
  // and "" (go direct) for a loopback host. Hosts in no_proxy are left to
  // the HTTP client, which is given no_proxy as it stands.
  std::string proxy_for(const Url& url) const;
};

// True for "localhost" (any case), 127.0.0.0/8, ::1 and IPv4-mapped
// loopback; IPv6 hosts may carry their brackets.
bool is_loopback_host(std::string_view host);

}  // namespace fendrel::blobstore
