// The time limits of a transfer (watchdogs.h), kept on the driver thread.
#include "http/curl/watchdogs.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

namespace fendrel::http::curl {
namespace {

// A TLS handshake ends when nothing of it has moved for this long; however
// it moves, it may take no longer than the stall limit. A fixed 10 seconds
// for the whole handshake made the program unusable on the slow, busy links
// its users have (a handshake there takes 10 to 15 seconds and more), so the
// limit measures movement, not duration.
constexpr auto kTlsHandshakeStillLimit = std::chrono::seconds(10);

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
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &t->app_connect_at_start);
  return CURLE_OK;
}

std::optional<std::string> Watchdogs::overrun(Transfer* t, Clock::time_point now) const {
  if (handshake_overdue(t, now)) return "TLS handshake timeout";
  if (stalled(t, now)) return "connection stalled: nothing sent or received for " + seconds_text(stall_limit_);
  if (connect_overdue(t, now)) return connect_timeout_text(t);
  return std::nullopt;
}

// True once the TLS handshake begun last has stopped moving: no byte of it
// arrived and none was acknowledged for kTlsHandshakeStillLimit, or it has
// run for the stall limit in all.
bool Watchdogs::handshake_overdue(Transfer* t, Clock::time_point now) const {
  if (!t->handshake_started) return false;
  curl_off_t app_connected = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &app_connected);
  if (app_connected != t->app_connect_at_start) return false;
  if (sockets_.link_moved(t)) t->handshake_movement = now;
  return now - t->handshake_movement >= kTlsHandshakeStillLimit || now - *t->handshake_started >= stall_limit_;
}

// True once nothing moved for the stall limit. The clock starts when the
// request begins to go out (the connection and its handshake have their
// own limits). Movement is the peer taking bytes (the kernel's count of
// acknowledged bytes grows, or its unsent queue shrinks) or any byte
// arriving, head bytes included. Bytes handed to the kernel alone are not
// enough: on a slow link a whole block sits in the send buffer for minutes
// while the peer takes it at a few KiB/s, and that link is moving.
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
  if (link || sent != t->seen_sent || received != t->seen_received || t->head_bytes != t->seen_head_bytes) {
    t->seen_sent = sent;
    t->seen_received = received;
    t->seen_head_bytes = t->head_bytes;
    t->last_movement = now;
  }
  return now - t->last_movement >= stall_limit_;
}

}  // namespace fendrel::http::curl
