// The request pipeline: every request of a run passes the same chain of
// stages (identification, retry, diagnostic log, body download) and ends in
// the HTTPS transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blobstore/http.h"
#include "common/error.h"

namespace fendrel::blobstore {

// Sends one try of a request over the network and returns the response with
// its whole body, or a TransportError (errors.h). A raised request.cancel
// aborts the try promptly ("context canceled"). Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Expected<Response> round_trip(const Request& request) = 0;
  // How a request to `url` goes out ("through proxy ...", "direct: ..."),
  // for the diagnostic log; nullopt when this transport does not say.
  virtual std::optional<std::string> route_of(const Url&) const { return std::nullopt; }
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
// credentials of the proxy URL, and verifies an https proxy like a storage
// host. A failure at the proxy names it ("proxy http://HOST:PORT
// (HTTPS_PROXY): could not connect to the proxy (...)"). A 407 is final
// (TransportError::retriable() is false), and afterwards this transport asks
// that proxy no more; until the proxy has taken the credentials once,
// requests through it go one at a time.
std::shared_ptr<Transport> make_curl_transport(TransportOptions options = {});

struct RetryPolicy {
  int max_retries = 3;                                  // so at most 4 tries
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(4);
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(120);
};

// How a pipeline is built. The defaults are the program's; tests replace the
// transport, shorten the delays or capture the diagnostic log.
struct PipelineOptions {
  RetryPolicy retry;
  // Null: make_curl_transport().
  std::shared_ptr<Transport> transport;
  // Whether the diagnostic log is on. Null: read once from the environment
  // (FENDRELUPLOAD_LOG=all).
  std::optional<bool> log_enabled;
  // Where diagnostic lines go, one call per whole line ("[time] Event: msg\n").
  // Null: standard error, one write per line.
  std::function<void(std::string_view)> log_sink;
  // How the retry stage waits between tries: returns true when `cancel` (may
  // be null) was raised first. Null: a real wait, cut short by the signal.
  // Tests record the delays instead of sleeping through them.
  std::function<bool(std::chrono::nanoseconds, const CancellationSignal* cancel)> wait;
};

class Pipeline {
 public:
  // Builds the pipeline. Never fails: problems with the environment surface
  // when a request is sent.
  static std::shared_ptr<const Pipeline> create(PipelineOptions options = {});

  virtual ~Pipeline() = default;

  // Validates the headers, then runs the stages. Returns the final response
  // (any status: judging it is the caller's business) or an error.
  virtual Expected<Response> send(Request& request) const = 0;
};

// A request for `method` on `url`. Errors: "invalid method %q" when the
// method is not an HTTP token, the URL's parse failure, "no Host in request
// URL", "unsupported protocol scheme %s".
Expected<Request> make_request(std::string_view method, std::string_view url);

// Attaches `body` (borrowed: it must outlive the send). An empty body attaches
// nothing and sets no header; otherwise Content-Type and Content-Length are set.
void attach_body(Request& request, std::span<const std::byte> body, std::string_view content_type);

// `url` with every query value but that of api-version shown as "REDACTED",
// keys in ascending byte order, form-encoded. A URL that does not parse is
// cut before its query.
std::string sanitize_url(std::string_view url);

// A query (without its "?") as sanitize_url() shows it: every value but that
// of api-version as "REDACTED", keys in ascending byte order, form-encoded;
// pieces that do not decode are left out.
std::string sanitize_query(std::string_view raw_query);

}  // namespace fendrel::blobstore
