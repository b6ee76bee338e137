// Which socket is a transfer's connection, and what to do with it: the
// watchdogs read its kernel counters, a given-up try resets it. Runs on the
// driver thread (note_socket is libcurl's callback there).
#pragma once

#include <curl/curl.h>

#include <vector>

#include "http/curl/transfer.h"

namespace fendrel::http::curl {

class ConnectionSockets {
 public:
  // libcurl's socket option callback (CURLOPT_SOCKOPTFUNCTION, `user` is
  // this registry), for every socket it opens: kept, so that
  // connection_socket() can find it.
  static int note_socket(void* user, curl_socket_t socket, curlsocktype purpose);

  // The socket of `t`'s connection, or CURL_SOCKET_BAD while there is none
  // yet: the one libcurl opened whose two ends are those libcurl reports for
  // the transfer, which it knows once the TCP connection is up, also on a
  // reused one (CURLINFO_ACTIVESOCKET tells only after the transfer). Behind
  // a proxy it is the connection to the proxy.
  curl_socket_t connection_socket(const Transfer* t) const;

  // True when the peer of `t`'s connection took or sent bytes since the last
  // look. A connection first seen only gives the counters to compare with.
  // On an HTTP/2 connection, what moves for one stream counts for all: the
  // limits are about the link.
  bool link_moved(Transfer* t) const;

  // True when sockets `a` and `b` are both open and connected to the same
  // address and port: connections over the same path to the same host (or
  // proxy).
  static bool same_peer(curl_socket_t a, curl_socket_t b);

  // When a try is given up (a time limit, a cancellation), its connection is
  // reset as libcurl closes it: the kernel then drops what it still queues,
  // where a plain close would leave it draining for minutes in FIN-WAIT-1,
  // competing on a slow link with the retry's own connection. A connection
  // that another of the `active` transfers still uses is left alone.
  void reset_connection(Transfer* t, const std::vector<Transfer*>& active) const;

 private:
  std::vector<curl_socket_t> sockets_;
};

}  // namespace fendrel::http::curl
