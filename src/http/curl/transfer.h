// One exchange of the libcurl transport (one try of a request, or one
// redirect of it): the state that the caller's thread, the driver thread
// and libcurl's callbacks share.
//
// The caller's thread fills it in and sets up its easy handle
// (transfer_setup.h), hands it to the driver (transfer_driver.h) and waits;
// from then until `done`, only the driver thread touches it (but for
// `cancelled`, which a cancellation sets from the thread that raises it):
// libcurl runs every callback of the handle there (response_reader.h,
// early_answer.h, watchdogs.h). Once `done` is set, under the driver's
// mutex, the handle is out of the multi handle and the caller's thread
// reads the outcome.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/curl/link_counters.h"
#include "http/message.h"
#include "http/proxy_url.h"

namespace fendrel::http::curl {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const Request* request = nullptr;
  // The proxy the request goes through, if any (ProxySettings::route_for).
  std::optional<ProxyUrl> proxy;
  std::vector<std::string> proxy_challenges;  // its Proxy-Authenticate values (note_proxy_challenge)
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url_text;  // what libcurl is given: no fragment, no user information
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  Response response;
  bool asked_for_gzip = false;

  // The head being read: its status, and whether a final (not 1xx) head
  // has ended. `answered_early` when it ended before the whole request body
  // was sent.
  long head_status = 0;
  bool head_complete = false;
  bool answered_early = false;
  std::size_t head_bytes = 0;
  // Body bytes past the kept part, and whether reading stopped early
  // because there were too many of them (response_reader.h).
  std::uint64_t body_dropped = 0;
  bool body_cut = false;
  // Why a callback stopped the transfer: one of errors made before any
  // transfer runs (response_reader.cpp), so that setting it, a copy,
  // cannot fail.
  std::optional<Error> callback_failure;

  // An answer the server had sent before the sending failed, which libcurl
  // did not read (early_answer.h). `close_reader` is the driver's slot
  // naming the transfer whose plain connection is read as libcurl closes
  // it; `reading_unread` keeps the debug callback from acting on the texts
  // that this reading itself may cause.
  std::string unread_answer;
  Transfer** close_reader = nullptr;
  bool reading_unread = false;

  // Set by the cancellation callback (any thread), read by the driver.
  std::atomic<bool> cancelled{false};
  // Driver only: when the last TLS handshake began (the TCP connection, or
  // the proxy's tunnel, was up), libcurl's handshake-done time then, when
  // it last moved and the longest round trip its kernel measured meanwhile.
  std::optional<Clock::time_point> handshake_started;
  curl_off_t app_connect_at_start = 0;
  Clock::time_point handshake_movement{};
  std::chrono::microseconds handshake_round_trip{0};
  // Driver only: when the transfer was handed to libcurl (its connect limit
  // runs from there), and the connection's socket with what its kernel said
  // at the last look (ConnectionSockets::link_moved).
  Clock::time_point added_at{};
  curl_socket_t socket = CURL_SOCKET_BAD;
  LinkCounters seen_link{};
  // Driver only: when bytes last moved, once the request began to go out.
  bool exchanging = false;
  Clock::time_point last_movement{};
  curl_off_t seen_sent = 0;
  curl_off_t seen_received = 0;
  std::size_t seen_head_bytes = 0;

  // Completion, under the driver's mutex.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> abort_cause;  // why the driver gave the transfer up, if it did
  std::condition_variable finished;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

}  // namespace fendrel::http::curl
