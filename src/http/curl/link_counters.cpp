// The kernel's counters of a connection (link_counters.h), on the driver thread.
#include "http/curl/link_counters.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace fendrel::http::curl {

LinkCounters read_link_counters(curl_socket_t socket) {
  LinkCounters counters;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
      size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    counters.valid = counters.has_tcp_info = true;
    counters.acked = info.tcpi_bytes_acked;
    counters.received = info.tcpi_bytes_received;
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
  if (after.has_tcp_info) return after.acked != before.acked || after.received != before.received;
  return after.unacked < before.unacked;
}

}  // namespace fendrel::http::curl
