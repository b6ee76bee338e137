// The time limits of a transfer that libcurl does not keep the way the
// program needs: the connect limit, the TLS handshake's limit (on its
// movement, measured against the path's own round trip, not its duration)
// and the stall limit (on the link's movement, not libcurl's counters; a
// connection waiting its turn behind the program's other connections to the
// same host is not stalled). Runs on the driver thread, which looks at every
// transfer in flight at least every tick.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/curl/connection_sockets.h"
#include "http/curl/transfer.h"

namespace fendrel::http::curl {

// Name resolution, the TCP connection and a proxy's tunnel, up to the TLS
// handshake or, without TLS, the request.
inline constexpr long kConnectTimeoutMs = 30'000;

// libcurl's handshake hook (CURLOPT_SSL_CTX_FUNCTION, `user` is the
// Transfer), called on the driver thread just before a TLS handshake
// begins: that starts the handshake's own limit.
CURLcode note_handshake_start(CURL* easy, void* tls_context, void* user);

class Watchdogs {
 public:
  // `stall_limit` is TransportOptions::stall_limit.
  Watchdogs(std::chrono::milliseconds stall_limit, const ConnectionSockets& sockets)
      : stall_limit_(stall_limit), sockets_(sockets) {}

  // The failure `t` is given up with at `now`, or nullopt while it is
  // within its limits: "TLS handshake timeout", "connection stalled: nothing sent or
  // received for 120 seconds", or libcurl's words for its connect limit
  // ("Connection timed out after 30000 milliseconds").
  std::optional<Error> overrun(Transfer* t, Clock::time_point now) const;

 private:
  bool handshake_overdue(Transfer* t, Clock::time_point now) const;
  bool stalled(Transfer* t, Clock::time_point now) const;
  bool waiting_its_turn(const Transfer* t, Clock::time_point now) const;

  // When the peer of a connection last took or sent bytes, kept for as long
  // as it can excuse another connection to the same host.
  struct SocketMovement {
    curl_socket_t socket;
    Clock::time_point at;
  };
  void note_movement(curl_socket_t socket, Clock::time_point now) const;

  const std::chrono::milliseconds stall_limit_;
  const ConnectionSockets& sockets_;
  // The driver's record of its connections' movement (driver thread only),
  // updated as the limits are looked at.
  mutable std::vector<SocketMovement> movements_;
};

}  // namespace fendrel::http::curl
