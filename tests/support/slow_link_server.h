// A loopback HTTP/1.1 server that plays a slow or stuck link, for the
// transport's time limits.
//
// SlowLinkServer listens on 127.0.0.1 (or another IPv4 address of the
// caller's choosing) at a port the system chooses and
// answers every request "201 Created" (empty body, connection kept) once it
// has read the request's body. How it reads and answers is what a poor link
// does to a connection: a small receive buffer read at a fixed rate, a reader
// that stops for a while, an answer head that comes a byte at a time. What
// each request saw, down to whether its connection was reset, is kept.
//
// Typical use:
//   SlowLinkServer server(slow_reader(8 * 1024));
//   ... PUT a block to server.url("c/blob?comp=block&blockid=...") ...
//   EXPECT_EQ(server.exchanges().size(), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fendrel::test {

struct SlowLinkOptions {
  // The IPv4 address it listens on and its URLs name.
  std::string address = "127.0.0.1";
  // SO_RCVBUF of every accepted connection (set on the listener, so that the
  // window it offers is small from the start); 0 keeps the system's.
  int receive_buffer = 0;
  // Body bytes read per second; 0: as fast as they come.
  std::size_t read_rate = 0;
  // When not negative: after this many body bytes, nothing is read for
  // `stopped_for`; then the rest is read.
  std::int64_t stop_reading_after = -1;
  std::chrono::milliseconds stopped_for{0};
  // When not zero: the answer head's first `head_drip_bytes` bytes are sent
  // one at a time, each after this pause, then the rest of it.
  std::chrono::milliseconds head_drip{0};
  std::size_t head_drip_bytes = 0;
  // The behaviour above applies only to requests whose target contains this
  // text (all when empty); the others are read and answered at once.
  std::string slow_targets;
};

// The usual links: a 4 KiB receive buffer read at `rate` bytes per second;
// an answer head whose first `bytes` bytes come `pause` apart; a 4 KiB
// receive buffer that stops being read after `after` bytes for `stopped_for`.
SlowLinkOptions slow_reader(std::size_t rate);
SlowLinkOptions dripped_head(std::chrono::milliseconds pause, std::size_t bytes);
SlowLinkOptions stopped_reader(std::int64_t after, std::chrono::milliseconds stopped_for);

// One request as the server saw it.
struct SlowLinkExchange {
  int connection = 0;  // 0-based index of the connection that carried it
  std::string method;
  std::string target;
  std::int64_t body_expected = 0;  // its Content-Length
  std::int64_t body_read = 0;
  std::string body_sha256;  // lower-case hex of the bytes read, once all were
  bool reset = false;       // reading ended with the connection reset (ECONNRESET)
  bool ended = false;       // reading ended: the whole body, a reset or the peer's close
  bool answered = false;    // the whole answer was written
};

class SlowLinkServer {
 public:
  explicit SlowLinkServer(SlowLinkOptions options = {});
  // Stops: wakes every pause, closes every connection, joins all threads.
  ~SlowLinkServer();
  SlowLinkServer(const SlowLinkServer&) = delete;
  SlowLinkServer& operator=(const SlowLinkServer&) = delete;

  int port() const { return port_; }
  // "http://ADDRESS:PORT/" + path_and_query.
  std::string url(std::string_view path_and_query = {}) const;
  // Every request so far (one being read included), in order of arrival.
  std::vector<SlowLinkExchange> exchanges() const;
  int connections() const;

 private:
  void accept_loop();
  void serve(int fd, int index);
  // Waits `d` or until stopped; false if stopped.
  bool pause(std::chrono::nanoseconds d);

  SlowLinkOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<SlowLinkExchange> exchanges_;
  std::vector<int> fds_;
  int connection_count_ = 0;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace fendrel::test
