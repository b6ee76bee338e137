/*
 * Reads the proxy settings through a lookup function and picks one for a URL. from_environment
 * copies the values into strings, so later changes to the environment do not reach an existing
 * ProxySettings. proxy_for tests for a loopback host before it looks at the scheme.
 */
#include "blobstore/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace fendrel::blobstore {
namespace {

std::string first_set(const std::function<const char*(const char*)>& getenv, const char* upper,
                      const char* lower) {
  const char* v = getenv(upper);
  // A variable set to the empty string counts as unset, so the lower-case name gets its turn.
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

ProxySettings ProxySettings::from_environment(const std::function<const char*(const char*)>& getenv) {
  ProxySettings s;
  s.https_proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy");
  s.http_proxy = first_set(getenv, "HTTP_PROXY", "http_proxy");
  s.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy");
  return s;
}

std::string ProxySettings::proxy_for(const Url& url) const {
  if (is_loopback_host(url.host)) return {};
  if (url.scheme == "https") return https_proxy;
  if (url.scheme == "http") return http_proxy;
  return {};
}

bool is_loopback_host(std::string_view host) {
  // The size test keeps a lone "[" or an empty host from reaching substr.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace fendrel::blobstore
