// A loopback HTTP forward proxy for tests.
//
// ProxyServer listens on 127.0.0.1 at a port the system chooses and serves
// CONNECT tunnels (for https) and absolute-form requests (for http). It
// resolves every host name to 127.0.0.1 itself, so a test can use a made-up
// name (say "blob.test") that only the proxy knows how to reach. Each request
// line it receives is recorded.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::test {

class ProxyServer {
 public:
  // With `cut_first_response_after` >= 0, the first response relayed for an
  // absolute-form request is cut after that many bytes and both connections
  // closed (a connection lost mid-response).
  explicit ProxyServer(long long cut_first_response_after = -1);
  // Stops: closes the listener and every connection, joins all threads.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the value for HTTP_PROXY / HTTPS_PROXY.
  std::string url() const;
  // The request lines received so far ("CONNECT blob.test:443 HTTP/1.1",
  // "PUT http://blob.test:80/c/b?... HTTP/1.1"), in order.
  std::vector<std::string> request_lines() const;

 private:
  void accept_loop();
  void serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  long long cut_after_ = -1;  // guarded by mu_; reset once used
  std::vector<std::string> lines_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace fendrel::test
