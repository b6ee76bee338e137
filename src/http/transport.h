// The transport: what sends one try of a request, and the libcurl one the
// program uses (curl_transport.cpp and its parts in curl/). round_trip runs
// on the caller's thread and waits there; the libcurl transport does its
// network work on a driver thread of its own (curl/transfer_driver.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/message.h"

namespace fendrel::http {

// Sends one try of a request over the network and returns the response with
// its whole body, or a TransportError (transport_error.h). A raised request.cancel
// aborts the try promptly ("context canceled"). Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Expected<Response> round_trip(const Request& request) = 0;
  // How a request to `url` goes out ("through proxy ...", "direct: ..."),
  // for the diagnostic log; nullopt when this transport does not say.
  virtual std::optional<std::string> route_of(const Url&) const { return std::nullopt; }
  // Whether the transport could start what it needs to send (the libcurl
  // transport's driver thread, which a limit of processes can refuse). When
  // it could not, every round_trip fails with this error's text as cause.
  virtual Status started() const { return {}; }
};

// What tests may change in the libcurl transport.
struct TransportOptions {
  // A try in which nothing moves for this long (the peer takes no byte and
  // sends none), once the request has begun to go out, fails as a transport
  // failure. It also bounds a TLS handshake, however it moves.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(120);
};

// The libcurl transport with the program's fixed settings (proxy from the
// environment, time limits, TLS, HTTP/2, gzip, one shared connection pool).
// The proxy variables are read once per process; SSL_CERT_FILE and
// SSL_CERT_DIR when the transport is made.
//
// Beyond a plain HTTP client it guards against a hostile or broken server:
// it follows a redirect only to the request's own scheme, host and port
// (keeping the method and body), at most 10 times; it never sends the URL's
// user information; it keeps at most 1 MiB of a response body (Response
// tells how much was left out); and it cuts a try that stalls. A body that
// fails to arrive after a whole head did is returned as the read error
// itself, without the method and URL of a transport failure.
//
// Through a proxy (proxy.h) it offers Basic authentication only, with the
// credentials of the proxy URL, and verifies an https proxy like the
// server. A failure at the proxy names it ("proxy http://HOST:PORT
// (HTTPS_PROXY): could not connect to the proxy (...)"). A 407 is final
// (TransportError::retriable() is false), and afterwards this transport asks
// that proxy no more; until the proxy has taken the credentials once,
// requests through it go one at a time.
std::shared_ptr<Transport> make_curl_transport(TransportOptions options = {});

}  // namespace fendrel::http
