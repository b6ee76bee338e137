// What the kernel tells of a connection's progress, for the watchdogs: a
// link moves while its peer takes or sends bytes, whatever libcurl's own
// counters say. Runs on the driver thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace fendrel::http::curl {

// The bytes the peer has acknowledged and those that arrived (TCP_INFO), or
// where that is not available, the bytes still waiting to be acknowledged.
struct LinkCounters {
  bool valid = false;
  bool has_tcp_info = false;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  int unacked = 0;
};

LinkCounters read_link_counters(curl_socket_t socket);

// True when the peer took or sent something between `before` and `after`.
bool link_progressed(const LinkCounters& before, const LinkCounters& after);

}  // namespace fendrel::http::curl
