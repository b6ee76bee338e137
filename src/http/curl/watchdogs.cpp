// The time limits of a transfer (watchdogs.h), kept on the driver thread.
#include "http/curl/watchdogs.h"

#include <openssl/ssl.h>

#include <algorithm>

#include <fmt/format.h>

namespace fendrel::http::curl {
namespace {

// A TLS handshake ends when nothing of it has moved for the longer of
// kTlsHandshakeStillLimit and kTlsHandshakeRoundTrips of the connection's own
// round trip; however it moves, it may take no longer than the stall limit.
// A fixed 10 seconds for the whole handshake made the program unusable on
// the slow, busy links its users have (a handshake there takes 10 to 15
// seconds and more), so the limit measures movement, not duration. And on a
// link with a deep queue (a cheap router's or a cellular uplink's buffer
// holding 20 seconds of a slow link, filled by the program's other
// connections or another program's upload) each flight of the handshake
// waits that long in the queue before anything of it is acknowledged: the
// kernel's round-trip estimate of the new connection (from its SYN, which
// waited in the same queue) tells how long that is. Four round trips cover
// one flight lost and retransmitted.
constexpr auto kTlsHandshakeStillLimit = std::chrono::seconds(10);
constexpr int kTlsHandshakeRoundTrips = 4;

// The text of a time limit: "120 seconds", "1.5 seconds".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} seconds", std::chrono::duration<double>(limit).count());
}

// True once the connection is not up within the connect limit.
bool connect_overdue(const Transfer* t, Clock::time_point now) {
  return !t->handshake_started && !t->exchanging && now - t->added_at >= std::chrono::milliseconds(kConnectTimeoutMs);
}

// libcurl's words for its own connect limit.
std::string connect_timeout_text(const Transfer* t) {
  curl_off_t resolved = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
  return fmt::format("{} timed out after {} milliseconds", resolved == 0 ? "Resolving" : "Connection",
                     kConnectTimeoutMs);
}

}  // namespace

CURLcode note_handshake_start(CURL* easy, void* tls_context, void* user) {
  // libcurl traces every TLS record for its verbose texts, which are wanted
  // only for send failures (early_answer.h): no tracing.
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(tls_context), nullptr);
  auto* t = static_cast<Transfer*>(user);
  t->handshake_started = Clock::now();
  t->handshake_movement = *t->handshake_started;
  t->app_connect_at_start = 0;
  t->handshake_round_trip = std::chrono::microseconds(0);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &t->app_connect_at_start);
  return CURLE_OK;
}

std::optional<Error> Watchdogs::overrun(Transfer* t, Clock::time_point now) const {
  if (handshake_overdue(t, now)) return Error::message("TLS handshake timeout");
  if (stalled(t, now)) {
    return Error::message("connection stalled: nothing sent or received for " + seconds_text(stall_limit_));
  }
  if (connect_overdue(t, now)) return Error::message(connect_timeout_text(t));
  return std::nullopt;
}

// True once the TLS handshake begun last has stopped moving: no byte of it
// arrived and none was acknowledged for its still-limit (above), or it has
// run for the stall limit in all.
bool Watchdogs::handshake_overdue(Transfer* t, Clock::time_point now) const {
  if (!t->handshake_started) return false;
  curl_off_t app_connected = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &app_connected);
  if (app_connected != t->app_connect_at_start) return false;
  if (sockets_.link_moved(t)) {
    t->handshake_movement = now;
    note_movement(t->socket, now);
  }
  if (t->socket != CURL_SOCKET_BAD && t->seen_link.has_tcp_info) {
    t->handshake_round_trip = std::max(t->handshake_round_trip, t->seen_link.round_trip);
  }
  const auto still_limit =
      std::max<Clock::duration>(kTlsHandshakeStillLimit, kTlsHandshakeRoundTrips * t->handshake_round_trip);
  return now - t->handshake_movement >= still_limit || now - *t->handshake_started >= stall_limit_;
}

// True once nothing moved for the stall limit, unless the connection is
// waiting its turn (below). The clock starts when the request begins to go
// out (the connection and its handshake have their own limits). Movement is
// the peer taking bytes (the kernel's count of acknowledged bytes or of
// delivered segments grows: those acknowledged selectively past a lost one
// count too; or its unsent queue shrinks) or any byte arriving, head bytes included. Bytes
// handed to the kernel alone are not enough: on a slow link a whole block
// sits in the send buffer for minutes while the peer takes it at a few
// KiB/s, and that link is moving.
bool Watchdogs::stalled(Transfer* t, Clock::time_point now) const {
  curl_off_t sent = 0, received = 0;
  curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
  if (!t->exchanging) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 && sent == 0 && received == 0 && t->head_bytes == 0) return false;
    t->exchanging = true;
    t->last_movement = now;
    sockets_.link_moved(t);  // the counters to compare with from here on
  }
  const bool link = sockets_.link_moved(t);
  if (link) note_movement(t->socket, now);
  if (link || sent != t->seen_sent || received != t->seen_received || t->head_bytes != t->seen_head_bytes) {
    t->seen_sent = sent;
    t->seen_received = received;
    t->seen_head_bytes = t->head_bytes;
    t->last_movement = now;
  }
  return now - t->last_movement >= stall_limit_ && !waiting_its_turn(t, now);
}

// True when `t`'s connection stands still only because the program's other
// connections to the same host hold the link. Several connections share a
// slow link's one queue; on a deep one (20 seconds of the link) one of them
// loses whole windows at the queue's tail, its kernel backs its
// retransmission timer off (to a minute and more, from a round trip that the
// queue made 20 seconds long) and nothing of it is acknowledged for longer
// than the stall limit, while its sibling moves at the link's full rate.
// Cutting it then would only put a retry's new connection into the same
// queue. What the kernel reports tells that connection from the ones the
// stall limit is for:
//  - a peer that stopped reading closes its window: nothing is in flight,
//    the kernel sends zero-window probes; that is a stall, however the
//    siblings move (a service that stopped taking one request);
//  - a link that is gone stops every connection over it: none moved after
//    this one did, so the stall limit holds as it is;
//  - a connection that sent all and waits for an answer has nothing in
//    flight: the stall limit holds as it is;
//  - a starved connection has segments in flight into an open window (the
//    kernel retransmitting them, backing off), while another connection to
//    the same peer moved after it last did.
// Such a connection is given the stall limit from its sibling's last
// movement and its own retransmission timeout on top, so that the next try
// of its timer, on a link its sibling has just left free, is waited for.
// Its wait is bounded all the same: the kernel ends a connection whose
// retransmissions go unanswered for about 15 minutes (tcp_retries2), and
// libcurl then fails the try.
bool Watchdogs::waiting_its_turn(const Transfer* t, Clock::time_point now) const {
  if (t->socket == CURL_SOCKET_BAD || !t->seen_link.in_flight_into_open_window) return false;
  std::optional<Clock::time_point> sibling_moved;
  for (const SocketMovement& m : movements_) {
    if (m.socket == t->socket || m.at <= t->last_movement || (sibling_moved && m.at <= *sibling_moved)) continue;
    if (ConnectionSockets::same_peer(m.socket, t->socket)) sibling_moved = m.at;
  }
  if (!sibling_moved) return false;
  const auto own_timer = std::min<Clock::duration>(t->seen_link.retransmission_timeout, stall_limit_);
  return now - *sibling_moved < stall_limit_ + own_timer;
}

void Watchdogs::note_movement(curl_socket_t socket, Clock::time_point now) const {
  if (socket == CURL_SOCKET_BAD) return;
  // No movement older than this excuses anything (waiting_its_turn).
  std::erase_if(movements_, [&](const SocketMovement& m) { return now - m.at > 2 * stall_limit_; });
  for (SocketMovement& m : movements_) {
    if (m.socket == socket) {
      m.at = now;
      return;
    }
  }
  try {
    movements_.push_back({socket, now});
  } catch (...) {
    // Unrecorded, this movement excuses no other connection.
  }
}

}  // namespace fendrel::http::curl
