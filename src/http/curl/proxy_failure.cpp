// Failures at the proxy (proxy_failure.h): worded on the caller's thread, challenges noted on the driver's.
#include "http/curl/proxy_failure.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/ascii.h"
#include "http/curl/redirect.h"
#include "http/reason_phrase.h"
#include "http/response_head.h"

namespace fendrel::http::curl {
namespace {

bool is_tls_failure(CURLcode result) {
  return result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION ||
         result == CURLE_SSL_CERTPROBLEM || result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CIPHER ||
         result == CURLE_SSL_ISSUER_ERROR || result == CURLE_SSL_CRL_BADFILE ||
         result == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

}  // namespace

void note_proxy_challenge(Transfer* t, std::string_view line) {
  constexpr std::string_view kName = "proxy-authenticate:";
  if (!t->proxy || t->proxy_challenges.size() >= 8 || line.size() < kName.size() ||
      !ascii_equal_ignoring_case(line.substr(0, kName.size()), kName)) {
    return;
  }
  try {
    t->proxy_challenges.emplace_back(trim_header_blanks(line.substr(kName.size(), 256)));
  } catch (...) {
    // Without it, the 407 is worded without the scheme.
  }
}

std::vector<std::string> asked_schemes(const std::vector<std::string>& challenges) {
  std::vector<std::string> schemes;
  for (const std::string& value : challenges) {
    // Challenges may share one value, separated by commas; their parameters
    // (realm="...") are separated by commas too, and hold "=".
    for (std::size_t at = 0; at <= value.size() && schemes.size() < 4;) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      std::string_view piece = trim_header_blanks(std::string_view(value).substr(at, comma - at));
      const std::string_view token = piece.substr(0, piece.find_first_of(" \t"));
      const bool is_token = !token.empty() && token.size() <= 32 && token.find('=') == std::string_view::npos &&
                            std::all_of(token.begin(), token.end(), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                            });
      const auto same = [&](const std::string& s) { return ascii_equal_ignoring_case(s, token); };
      if (is_token && std::none_of(schemes.begin(), schemes.end(), same)) {
        schemes.emplace_back(token);
      }
      at = comma + 1;
    }
  }
  return schemes;
}

// Only Basic is offered: the libcurl every build links has no NTLM (it needs
// DES, and a login scheme that locks accounts on repeated failure is best
// not tried blind).
std::string credentials_refused(const ProxyUrl& proxy, const std::vector<std::string>& schemes) {
  std::string what = proxy.user ? "the proxy refused the credentials (407 Proxy Authentication Required)"
                                : fmt::format(
                                      "the proxy asks for a user name and password, which {} does not give "
                                      "(407 Proxy Authentication Required)",
                                      proxy.variable);
  const auto is_basic = [](const std::string& s) { return ascii_equal_ignoring_case(s, "Basic"); };
  const bool basic = std::any_of(schemes.begin(), schemes.end(), is_basic);
  if (!schemes.empty() && !basic) {
    std::string names;
    for (const std::string& scheme : schemes) names += (names.empty() ? "" : " or ") + scheme;
    what += fmt::format(": it asks for {} authentication only, and fendrelupload offers Basic only", names);
  }
  return fmt::format("{}: {}", proxy.named(), what);
}

std::optional<ProxyFailure> proxy_failure(const Transfer& t, const std::string& libcurl_text) {
  const ProxyUrl& proxy = *t.proxy;
  long connect_code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  using Retry = TransportError::Retry;
  if (connect_code == 407) {
    return ProxyFailure{credentials_refused(proxy, asked_schemes(t.proxy_challenges)), Retry::kNever,
                        proxy.user.has_value()};
  }
  std::string what;
  if (connect_code >= 300) {
    const std::string_view reason = reason_phrase(connect_code);
    const std::string status =
        reason.empty() ? std::to_string(connect_code) : fmt::format("{} {}", connect_code, reason);
    what = fmt::format("the proxy {} the tunnel to {}:{} ({})", connect_code >= 500 ? "could not open" : "refused",
                       t.request->url.host, effective_port(t.request->url), status);
  } else if (t.result == CURLE_COULDNT_RESOLVE_PROXY) {
    what = "could not resolve the proxy's host";
  } else if (t.result == CURLE_COULDNT_CONNECT) {
    what = fmt::format("could not connect to the proxy ({})", libcurl_text);
  } else if (proxy.scheme == "https" && connect_code == 0 && is_tls_failure(t.result)) {
    long verify = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verify);
    const bool untrusted = t.result == CURLE_PEER_FAILED_VERIFICATION || verify != 0;
    what = fmt::format("{} ({})",
                       untrusted ? "the proxy's certificate is not trusted" : "the TLS connection to the proxy failed",
                       libcurl_text);
  } else if (t.result == CURLE_PROXY) {
    what = fmt::format("the proxy failed ({})", libcurl_text);
  } else {
    return std::nullopt;
  }
  return ProxyFailure{fmt::format("{}: {}", proxy.named(), what), Retry::kWorthIt, false};
}

}  // namespace fendrel::http::curl
