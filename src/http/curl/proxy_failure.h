// Failures at the proxy, said as the proxy's: a failure that happened there
// is worded so that the user sees it was the proxy (scheme, host and port,
// and the variable that named it, never the credentials) and what it said.
// Runs on the caller's thread once the transfer has ended, except
// note_proxy_challenge, which runs on the driver thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/curl/transfer.h"
#include "http/proxy_url.h"
#include "http/transport_error.h"

namespace fendrel::http::curl {

// Keeps a Proxy-Authenticate line of a proxy's answer, for the words of a
// 407 (at most 8 of them). libcurl gives the head of an answer to CONNECT to
// no callback but its debug callback (early_answer.h), which passes it here.
void note_proxy_challenge(Transfer* t, std::string_view line);

// The authentication schemes that Proxy-Authenticate values ask for, each
// as a token of at most 32 characters, at most 4 of them: "Basic", "NTLM".
std::vector<std::string> asked_schemes(const std::vector<std::string>& challenges);

// The words for a 407 from `proxy`: "proxy http://HOST:PORT (HTTPS_PROXY):
// the proxy refused the credentials (407 Proxy Authentication Required)",
// or that it asks for credentials the variable does not give; a proxy that
// asks for schemes other than Basic only is told apart, by name.
std::string credentials_refused(const ProxyUrl& proxy, const std::vector<std::string>& schemes);

struct ProxyFailure {
  std::string cause;
  TransportError::Retry retry = TransportError::Retry::kWorthIt;
  bool refused_credentials = false;  // a 407 to credentials the proxy URL gave
};

// What the proxy of the ended transfer `t` said, when its failure happened
// there (a 407 or another refusal of the tunnel, no name, no connection, an
// untrusted certificate, a failing proxy); nullopt when it did not.
// `libcurl_text` is libcurl's own (scrubbed) account of the failure.
std::optional<ProxyFailure> proxy_failure(const Transfer& t, const std::string& libcurl_text);

}  // namespace fendrel::http::curl
