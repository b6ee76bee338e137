// The sockets of libcurl's connections (connection_sockets.h), on the driver thread.
#include "http/curl/connection_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace fendrel::http::curl {

int ConnectionSockets::note_socket(void* user, curl_socket_t socket, curlsocktype) {
  std::vector<curl_socket_t>& sockets = static_cast<ConnectionSockets*>(user)->sockets_;
  // Closed ones go (libcurl closes them in its own time); the list stays
  // within the open descriptors.
  std::erase_if(sockets, [socket](curl_socket_t s) {
    int type = 0;
    socklen_t size = sizeof type;
    return s == socket || ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &size) != 0;
  });
  try {
    sockets.push_back(socket);
  } catch (...) {
    // Unknown to the driver, the connection is judged by libcurl's counters alone.
  }
  return CURL_SOCKOPT_OK;
}

curl_socket_t ConnectionSockets::connection_socket(const Transfer* t) const {
  long local_port = 0, peer_port = 0;
  char* peer_ip = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_PORT, &peer_port);
  curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &peer_ip);
  if (local_port <= 0 || peer_port <= 0 || peer_ip == nullptr) return CURL_SOCKET_BAD;
  auto matches = [&](curl_socket_t s) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != peer.ss_family) {
      return false;
    }
    std::array<char, INET6_ADDRSTRLEN> ip{};
    long local_at = 0, peer_at = 0;
    if (peer.ss_family == AF_INET) {
      const auto& l = reinterpret_cast<const sockaddr_in&>(local);
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      local_at = ntohs(l.sin_port);
      peer_at = ntohs(p.sin_port);
      ::inet_ntop(AF_INET, &p.sin_addr, ip.data(), ip.size());
    } else if (peer.ss_family == AF_INET6) {
      const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      local_at = ntohs(l.sin6_port);
      peer_at = ntohs(p.sin6_port);
      ::inet_ntop(AF_INET6, &p.sin6_addr, ip.data(), ip.size());
    } else {
      return false;
    }
    return local_at == local_port && peer_at == peer_port && std::strcmp(ip.data(), peer_ip) == 0;
  };
  if (t->socket != CURL_SOCKET_BAD && matches(t->socket)) return t->socket;
  for (curl_socket_t s : sockets_) {
    if (matches(s)) return s;
  }
  return CURL_SOCKET_BAD;
}

bool ConnectionSockets::link_moved(Transfer* t) const {
  const curl_socket_t socket = connection_socket(t);
  if (socket == CURL_SOCKET_BAD) return false;
  const LinkCounters counters = read_link_counters(socket);
  const bool moved = socket == t->socket && link_progressed(t->seen_link, counters);
  t->socket = socket;
  t->seen_link = counters;
  return moved;
}

bool ConnectionSockets::same_peer(curl_socket_t a, curl_socket_t b) {
  sockaddr_storage peer_a{}, peer_b{};
  socklen_t size_a = sizeof peer_a, size_b = sizeof peer_b;
  if (::getpeername(a, reinterpret_cast<sockaddr*>(&peer_a), &size_a) != 0 ||
      ::getpeername(b, reinterpret_cast<sockaddr*>(&peer_b), &size_b) != 0 || peer_a.ss_family != peer_b.ss_family) {
    return false;
  }
  if (peer_a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(peer_a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(peer_b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (peer_a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(peer_a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(peer_b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

void ConnectionSockets::reset_connection(Transfer* t, const std::vector<Transfer*>& active) const {
  const curl_socket_t socket = connection_socket(t);
  if (socket == CURL_SOCKET_BAD) return;
  for (const Transfer* other : active) {
    if (other != t && connection_socket(other) == socket) return;
  }
  const linger abort_on_close{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  // A multiplexed connection would otherwise be kept for reuse.
  curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
}

}  // namespace fendrel::http::curl
