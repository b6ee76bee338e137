// Choosing the proxy from the environment (proxy.h); any thread.
#include "http/proxy.h"

#include "http/no_proxy.h"

namespace fendrel::http {
namespace {

// The value of `upper`, or of `lower` when that is empty; `variable` is set
// to the name that gave it (`upper` when neither did).
std::string first_set(const std::function<const char*(const char*)>& getenv, const char* upper, const char* lower,
                      std::string& variable) {
  // Named before the lookup, so that a setting found in neither variable is still reported under
  // its upper-case name.
  variable = upper;
  const char* v = getenv(upper);
  // Set but empty counts as unset: HTTPS_PROXY="" with https_proxy filled in takes the lower-case
  // value and name.
  if (v == nullptr || *v == '\0') {
    v = getenv(lower);
    if (v != nullptr && *v != '\0') variable = lower;
  }
  // A std::string cannot be built from null, so an unset variable becomes an empty setting.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string ProxyRoute::describe() const { return proxy ? "through " + proxy->named() : "direct: " + direct_reason; }

ProxySettings ProxySettings::from_environment(const std::function<const char*(const char*)>& getenv) {
  ProxySettings s;
  s.https_proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy", s.https_variable);
  s.http_proxy = first_set(getenv, "HTTP_PROXY", "http_proxy", s.http_variable);
  s.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy", s.no_proxy_variable);
  return s;
}

const ProxySettings& ProxySettings::of_process() {
  // A function-local static is initialised once even when threads race here; later changes to the
  // environment go unnoticed.
  static const ProxySettings settings = from_environment();
  return settings;
}

Expected<ProxyRoute> ProxySettings::route_for(const Url& url) const {
  ProxyRoute route;
  // The first test that holds decides, and also gives the reason. A loopback host therefore goes
  // direct before the list or any proxy value is looked at.
  if (is_loopback_host(url.host)) {
    route.direct_reason = "the host is a loopback address";
  } else if (no_proxy_lists(no_proxy, url)) {
    route.direct_reason = no_proxy_variable + " lists the host";
  } else if (url.scheme != "https" && url.scheme != "http") {
    route.direct_reason = "no proxy for scheme " + url.scheme;
  } else {
    const bool https = url.scheme == "https";
    const std::string& value = https ? https_proxy : http_proxy;
    if (value.empty()) {
      route.direct_reason = https ? "no HTTPS_PROXY or https_proxy is set" : "no HTTP_PROXY or http_proxy is set";
    } else {
      // Parsed only when this request would use it, so a malformed HTTP_PROXY does not fail an
      // https request. The variable that supplied the value is passed along for the error to name.
      Expected<ProxyUrl> proxy = parse_proxy_url(https ? https_variable : http_variable, value);
      if (!proxy) return fail(proxy.error());
      route.proxy = std::move(*proxy);
    }
  }
  return route;
}

Status check_process_proxy(std::string_view url) {
  Expected<Url> parsed = parse_url(url);
  if (!parsed) return {};
  Expected<ProxyRoute> route = ProxySettings::of_process().route_for(*parsed);
  // Only the error matters here; the route itself is dropped.
  if (!route) return fail(route.error());
  return {};
}

}  // namespace fendrel::http
