// The transport's time limits on slow links: a slow link is not a stall (a
// peer that takes the block at 8 KiB/s, an answer head dripped a byte at a
// time), a link that stops is cut and its connection reset, and the TLS
// handshake limit measures a handshake that stops moving, not a slow one,
// while the connect limit stays.
// Cases named ShippedLimits* run with the program's own limits and take
// minutes (CTest label "slow"); the others scale the stall limit down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "loopback_socket.h"
#include "slow_link_server.h"

namespace fendrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SlowLinkOptions;
using test::SlowLinkServer;

constexpr std::string_view kBlockQuery =
    "c/id/file.bin?comp=block&blockid=QUFBQQ%3D%3D&sv=2020-10-02&sr=c&sp=cw&sig=SECRETsignatureVALUE%3D";

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

Request put_request(const std::string& url, const std::string& body) {
  auto request = make_request("PUT", url);
  EXPECT_TRUE(request.has_value()) << request.error().text();
  attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
  request->headers.set("x-ms-version", "2020-10-02");
  return std::move(*request);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A link that keeps moving, however slowly, is never cut (a cut try would
// be the outcome): the block goes once, whole, though no byte is handed to the kernel for longer than the
// stall limit, or the answer's head takes longer than it.
struct MovingCase {
  const char* name;
  SlowLinkOptions server;
  std::size_t body_size;
  std::chrono::milliseconds stall_limit;
  std::chrono::milliseconds at_least;  // how long the exchange must take, well past the limit
};

void PrintTo(const MovingCase& c, std::ostream* os) { *os << c.name; }

class MovingLink : public testing::TestWithParam<MovingCase> {};

TEST_P(MovingLink, IsNotCutAndGoesOnce) {
  const MovingCase& c = GetParam();
  SlowLinkServer server(c.server);
  auto transport = make_curl_transport(TransportOptions{.stall_limit = c.stall_limit});
  const std::string body = pattern(c.body_size);
  Request request = put_request(server.url(kBlockQuery), body);
  const auto start = Clock::now();
  auto response = transport->round_trip(request);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  const auto seen = server.exchanges();
  ASSERT_EQ(seen.size(), 1u) << "the block must go once";
  EXPECT_EQ(seen[0].body_sha256, test::sha256_hex(body));
  EXPECT_GE(elapsed, c.at_least) << "the link was not as slow as the case needs";
}

INSTANTIATE_TEST_SUITE_P(Links, MovingLink,
                         testing::Values(
                             // 64 KiB at 8 KiB/s through a 4 KiB receive buffer: the block sits
                             // in the sending kernel for eight seconds, over two stall limits.
                             MovingCase{"SlowReader", test::slow_reader(8 * 1024), 64 * 1024, 3s, 6s},
                             // Four head bytes 1.5 s apart: no whole header line for 6 s.
                             MovingCase{"DrippedHead", test::dripped_head(1500ms, 4), 1000, 3s, 5s},
                             // The program's own limit (its slow reader: tests/e2e/slow_link_upload_test.cpp):
                             // a head byte every 55 seconds for 165 seconds.
                             MovingCase{"ShippedLimitsDrippedHead", test::dripped_head(55s, 3), 1000, 120s, 160s}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A peer that stops reading for longer than the stall limit: the try is cut
// once the limit has passed since anything moved, and its connection is
// reset, so that when the peer reads again it finds a reset instead of the
// rest of the block still queued by the kernel.
TEST(StoppedLink, IsCutAfterTheLimitAndItsConnectionReset) {
  SlowLinkServer server(test::stopped_reader(16 * 1024, 8s));
  auto transport = make_curl_transport(TransportOptions{.stall_limit = 3s});
  const std::string body = pattern(512 * 1024);
  Request request = put_request(server.url(kBlockQuery), body);
  const auto start = Clock::now();
  auto response = transport->round_trip(request);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(response.has_value());
  const auto* failure = response.error().find<TransportError>();
  ASSERT_NE(failure, nullptr) << response.error().text();
  EXPECT_EQ(failure->cause_text(), "connection stalled: nothing sent or received for 3 seconds");
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 7s) << "cut long after the limit: " << seconds(elapsed) << " s";

  // The server reads again after eight seconds.
  std::vector<test::SlowLinkExchange> seen;
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    seen = server.exchanges();
    if (!seen.empty() && seen[0].ended) break;
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].ended);
  EXPECT_TRUE(seen[0].reset) << "the abandoned connection went on delivering " << seen[0].body_read << " bytes";
  EXPECT_LT(seen[0].body_read, static_cast<std::int64_t>(body.size()));
}

// The connect limit stays 30 seconds though the handshake may now take
// longer: a listener whose accept queue is full drops the connection's SYNs.
TEST(ConnectLimit, CutsAConnectionThatNeverComesUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const int filler = test::connect_loopback(port);  // fills the accept queue
  ASSERT_GE(filler, 0);
  auto transport = make_curl_transport();
  Request request = put_request("http://127.0.0.1:" + std::to_string(port) + "/" + std::string(kBlockQuery), "abc");
  const auto start = Clock::now();
  auto response = transport->round_trip(request);
  const auto elapsed = Clock::now() - start;
  ::close(filler);
  ::close(listener);
  ASSERT_FALSE(response.has_value());
  const auto* failure = response.error().find<TransportError>();
  ASSERT_NE(failure, nullptr) << response.error().text();
  EXPECT_EQ(failure->cause_text(), "Connection timed out after 30000 milliseconds");
  EXPECT_GE(elapsed, 30s);
  EXPECT_LT(elapsed, 34s) << seconds(elapsed) << " s";
}

// A relay in front of a TLS server that lets the server's half of the
// handshake through slowly: `chunk` bytes every `interval` until the client
// speaks again (its handshake is then done), after which everything passes
// at once; or, after `stop_after` bytes, nothing more. The client's bytes
// pass at once.
class DripRelay {
 public:
  DripRelay(int upstream_port, std::size_t chunk, std::chrono::milliseconds interval, std::size_t stop_after)
      : upstream_port_(upstream_port), chunk_(chunk), interval_(interval), stop_after_(stop_after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~DripRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // Bytes of the server's handshake let through slowly.
  std::size_t dripped() const { return dripped_; }

 private:
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
    return !stopping_;
  }
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = test::connect_loopback(upstream_port_);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      if (server >= 0) fds_.push_back(server);
      if (stopping_ || server < 0) return;
      threads_.emplace_back([this, client, server] { pass(client, server, &client_writes_); });
      threads_.emplace_back([this, client, server] { drip(server, client); });
    }
  }
  // Passes what comes from `from` on to `to` until it ends, counting the
  // reads in `reads`.
  static void pass(int from, int to, std::atomic<int>* reads) {
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (reads != nullptr) ++*reads;
      if (!test::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
  void drip(int server, int client) {
    char buffer[16 * 1024];
    // The client's first write is its hello; a second one ends its handshake.
    while (client_writes_ < 2) {
      if (dripped_ >= stop_after_) {
        pause(24h);
        return;
      }
      const ssize_t n = ::recv(server, buffer, std::min({sizeof buffer, chunk_, stop_after_ - dripped_}), 0);
      if (n <= 0 || !test::write_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      dripped_ += static_cast<std::size_t>(n);
      if (!pause(interval_)) return;
    }
    pass(server, client, nullptr);
  }

  int upstream_port_;
  std::size_t chunk_;
  std::chrono::milliseconds interval_;
  std::size_t stop_after_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_writes_{0};
  std::atomic<std::size_t> dripped_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// The TLS handshake's server half arrives through the relay; the handshake
// ends only when nothing of it moved for ten seconds, or after the stall
// limit in all.
struct HandshakeCase {
  const char* name;
  std::size_t chunk;
  std::chrono::milliseconds interval;
  std::size_t stop_after;
  std::chrono::milliseconds stall_limit;
  bool succeeds;
  std::chrono::milliseconds at_least;  // how long the handshake or its failure must take
  std::chrono::milliseconds below;     // and less than this
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class SlowHandshake : public testing::TestWithParam<HandshakeCase> {
 protected:
  test::TestCertificates certs_;
};

TEST_P(SlowHandshake, EndsOnlyWhenItStopsMovingOrAtTheCap) {
  const HandshakeCase& c = GetParam();
  test::FakeServiceOptions options;
  options.cert_file = certs_.cert_file();
  options.key_file = certs_.key_file();
  test::FakeService fake(options);
  DripRelay relay(fake.port(), c.chunk, c.interval, c.stop_after);
  setenv("SSL_CERT_FILE", certs_.ca_file().c_str(), 1);
  auto transport = make_curl_transport(TransportOptions{.stall_limit = c.stall_limit});
  unsetenv("SSL_CERT_FILE");
  const std::string body = "abc";
  Request request =
      put_request("https://127.0.0.1:" + std::to_string(relay.port()) + "/" + std::string(kBlockQuery), body);
  const auto start = Clock::now();
  auto response = transport->round_trip(request);
  const auto elapsed = Clock::now() - start;
  if (c.succeeds) {
    ASSERT_TRUE(response.has_value()) << response.error().text() << " after " << seconds(elapsed) << " s, "
                                      << relay.dripped() << " bytes dripped";
    EXPECT_EQ(response->status, 201);
  } else {
    ASSERT_FALSE(response.has_value());
    const auto* failure = response.error().find<TransportError>();
    ASSERT_NE(failure, nullptr) << response.error().text();
    EXPECT_EQ(failure->cause_text(), "TLS handshake timeout");
  }
  EXPECT_GE(elapsed, c.at_least) << relay.dripped() << " bytes dripped";
  EXPECT_LT(elapsed, c.below) << seconds(elapsed) << " s";
}

INSTANTIATE_TEST_SUITE_P(Handshakes, SlowHandshake,
                         testing::Values(
                             // The server's half (about a kilobyte) at 50 bytes a second: some
                             // 20 seconds, never 10 without a byte.
                             HandshakeCase{"MovesSlowly", 50, 1s, SIZE_MAX, 120s, true, 11s, 60s},
                             // Moves for 10 seconds, then stops: ended ten seconds later.
                             HandshakeCase{"StopsMoving", 30, 1s, 300, 120s, false, 17s, 28s},
                             // Moves all the time but would take minutes: ended at the stall limit.
                             HandshakeCase{"CappedByTheStallLimit", 5, 1s, SIZE_MAX, 15s, false, 15s, 19s},
                             // The program's own limits: a handshake that moves for over half a
                             // minute, past the connect limit, still succeeds.
                             HandshakeCase{"ShippedLimitsMovesPastTheConnectLimit", 16, 1s, SIZE_MAX, 120s, true, 31s,
                                           115s}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace fendrel::http
