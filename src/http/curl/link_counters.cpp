// The kernel's counters of a connection (link_counters.h), on the driver thread.
#include "http/curl/link_counters.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace fendrel::http::curl {
namespace {

// Where fields of tcp_info end: an older kernel fills in a shorter one.
constexpr std::size_t kBytesReceivedEnd =
    offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
constexpr std::size_t kDeliveredEnd = offsetof(tcp_info, tcpi_delivered) + sizeof(tcp_info::tcpi_delivered);
constexpr std::size_t kSendWindowEnd = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(tcp_info::tcpi_snd_wnd);

}  // namespace

LinkCounters read_link_counters(curl_socket_t socket) {
  LinkCounters counters;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= kBytesReceivedEnd) {
    counters.valid = counters.has_tcp_info = true;
    counters.acked = info.tcpi_bytes_acked;
    counters.received = info.tcpi_bytes_received;
    if (size >= kDeliveredEnd) counters.delivered = info.tcpi_delivered;
    counters.round_trip = std::chrono::microseconds(info.tcpi_rtt);
    counters.retransmission_timeout = std::chrono::microseconds(info.tcpi_rto);
    // A zero window shows as nothing in flight, persist probes going out
    // (tcpi_probes) and, where the kernel tells it, a send window of zero.
    const bool window_open = info.tcpi_probes == 0 && (size < kSendWindowEnd || info.tcpi_snd_wnd > 0);
    counters.in_flight_into_open_window = info.tcpi_unacked > 0 && window_open;
    return counters;
  }
  int unacked = 0;
  if (::ioctl(socket, SIOCOUTQ, &unacked) == 0) {
    counters.valid = true;
    counters.unacked = unacked;
  }
  return counters;
}

bool link_progressed(const LinkCounters& before, const LinkCounters& after) {
  if (!before.valid || !after.valid || before.has_tcp_info != after.has_tcp_info) return false;
  if (after.has_tcp_info) {
    return after.acked != before.acked || after.delivered != before.delivered || after.received != before.received;
  }
  return after.unacked < before.unacked;
}

}  // namespace fendrel::http::curl
