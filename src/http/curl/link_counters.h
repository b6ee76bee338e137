// What the kernel tells of a connection's progress, for the watchdogs: a
// link moves while its peer takes or sends bytes, whatever libcurl's own
// counters say. Runs on the driver thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>

namespace fendrel::http::curl {

// The bytes the peer has acknowledged, the segments it reported as delivered
// (selectively acknowledged ones included) and the bytes that arrived
// (TCP_INFO), or where that is not available, the bytes still waiting to be
// acknowledged. With TCP_INFO also what the kernel's sender is doing: its
// round-trip estimate, its retransmission timeout and whether it has
// segments in flight.
struct LinkCounters {
  bool valid = false;
  bool has_tcp_info = false;
  std::uint64_t acked = 0;
  std::uint64_t delivered = 0;
  std::uint64_t received = 0;
  int unacked = 0;
  // The kernel's smoothed round-trip time (tcpi_rtt) and its retransmission
  // timeout as it now stands, back-off included (tcpi_rto); zero when not known.
  std::chrono::microseconds round_trip{0};
  std::chrono::microseconds retransmission_timeout{0};
  // Segments are in flight and the peer's window is open (no zero-window
  // probes): what is not acknowledged was lost or is still on the way, not
  // refused by a peer that stopped reading (whose zero window leaves nothing
  // in flight but probes).
  bool in_flight_into_open_window = false;
};

LinkCounters read_link_counters(curl_socket_t socket);

// True when the peer took or sent something between `before` and `after`.
bool link_progressed(const LinkCounters& before, const LinkCounters& after);

}  // namespace fendrel::http::curl
