// The stall limit on a slow link with a deep queue that the transport's own
// connections share (tests/support/shaped_link.h: 1 Mbit/s with a 1.2 s
// queue of 150 KB, a 64 kbit/s uplink with a 19 s queue sixteen times
// faster, and the stall limit scaled alike to 8 s). Two blocks in flight on
// two connections. At a full deep queue's tail one connection loses its
// segments again and again while the other keeps the link, and its kernel
// backs off for longer than the stall limit; here its segments are lost
// for twice the limit: it is waiting its turn, not stalled, and its block
// goes once. A link that is gone, and a peer that stops reading one of the
// two connections while the other moves, are still cut and reset. And a TLS
// handshake whose every flight waits longer than 10 s in a queue filled by
// another upload is waited for. Needs root (network namespaces); a minute
// or two each (CTest label slow).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "shaped_link.h"
#include "slow_link_server.h"

namespace fendrel::http {
namespace {

using test::ShapedLink;
using test::SlowLinkOptions;
using test::SlowLinkServer;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStallLimit = 8s;  // the program's 120 s on a link sixteen times faster
constexpr std::string_view kStalled = "connection stalled: nothing sent or received for 8 seconds";

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One block PUT on a thread of its own, as a block worker sends it: its
// outcome (the transport's failure text, or nullopt on a 201) and when it ended.
class BlockPut {
 public:
  BlockPut(Transport& transport, const SlowLinkServer& server, char id, std::size_t size)
      : body_(pattern(size, id)), block_id_(std::string("blockid=") + id + "AAA") {
    auto request =
        make_request("PUT", server.url("c/id/file.bin?comp=block&" + block_id_ + "&sv=2020-10-02&sr=c&sig=SECRET"));
    EXPECT_TRUE(request.has_value()) << request.error().text();
    request_ = std::move(*request);
    attach_body(request_, std::as_bytes(std::span(body_)), "application/octet-stream");
    request_.headers.set("x-ms-version", "2020-10-02");
    thread_ = std::thread([this, &transport] {
      auto response = transport.round_trip(request_);
      if (!response) {
        const auto* failure = response.error().find<TransportError>();
        failure_ = failure != nullptr ? failure->cause_text() : response.error().text();
      } else if (response->status != 201) {
        failure_ = "status " + std::to_string(response->status);
      }
      ended_ = Clock::now();
    });
  }
  ~BlockPut() {
    if (thread_.joinable()) thread_.join();
  }
  void wait() { thread_.join(); }
  const std::optional<std::string>& failure() const { return failure_; }
  Clock::time_point ended() const { return ended_; }
  const std::string& block_id() const { return block_id_; }

 private:
  std::string body_;
  std::string block_id_;  // "blockid=" and its value
  Request request_;
  std::optional<std::string> failure_;
  Clock::time_point ended_{};
  std::thread thread_;
};

// Another program's bulk upload over the link from the client's namespace
// to a discarding reader in the server's, from construction to destruction.
class BulkUpload {
 public:
  explicit BulkUpload(const ShapedLink& link) {
    link.in_server([&] {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A window well beyond the queue, so that the upload keeps it full.
      const int window = 4 << 20;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUFFORCE, &window, sizeof window);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      ::inet_pton(AF_INET, ShapedLink::kServerAddress, &addr.sin_addr);
      socklen_t len = sizeof addr;
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(listener_, 1);
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      reader_ = std::thread([this] {
        reading_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[64 * 1024];
        while (reading_ >= 0 && ::recv(reading_, buffer, sizeof buffer, 0) > 0) {
        }
      });
    });
    link.in_client([&] {
      writer_ = std::thread([this] {
        sending_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::inet_pton(AF_INET, ShapedLink::kServerAddress, &addr.sin_addr);
        // Cubic, the common default of users' hosts, which fills a deep queue
        // (root may pick it though the host does not offer it to all).
        ::setsockopt(sending_, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
        if (::connect(sending_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string block(64 * 1024, 'x');
        while (!stopping_ && ::send(sending_, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
      });
    });
  }
  ~BulkUpload() {
    stopping_ = true;
    ::shutdown(sending_, SHUT_RDWR);
    writer_.join();
    ::shutdown(listener_, SHUT_RDWR);
    if (reading_ >= 0) ::shutdown(reading_, SHUT_RDWR);
    reader_.join();
    for (int fd : {sending_.load(), reading_.load(), listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  BulkUpload(const BulkUpload&) = delete;
  BulkUpload& operator=(const BulkUpload&) = delete;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> reading_{-1};
  std::atomic<int> sending_{-1};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::thread writer_;
};

class DeepQueue : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ShapedLink::unavailable()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    transport_.reset();
    server_.reset();
    link_.reset();
  }
  // The 1 Mbit/s link with its 1.2 s queue, the slow link server on it and
  // the transport with the scaled stall limit.
  void start(SlowLinkOptions options = {}) {
    link_ = std::make_unique<ShapedLink>(test::ShapedLinkOptions{.rate = "1mbit", .queue = "1200ms"});
    options.address = ShapedLink::kServerAddress;
    link_->in_server([&] { server_ = std::make_unique<SlowLinkServer>(options); });
    link_->in_client([&] { transport_ = make_curl_transport(TransportOptions{.stall_limit = kStallLimit}); });
  }
  // Waits until the client has `count` connections up; their local ports.
  std::vector<int> connections(std::size_t count) {
    std::vector<int> ports;
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      ports = link_->client_ports();
      if (ports.size() >= count) break;
    }
    EXPECT_EQ(ports.size(), count);
    return ports;
  }
  // The requests of `put` as the server saw them.
  std::vector<test::SlowLinkExchange> seen(const BlockPut& put) const {
    std::vector<test::SlowLinkExchange> found;
    for (const auto& e : server_->exchanges()) {
      if (e.target.find(put.block_id()) != std::string::npos) found.push_back(e);
    }
    return found;
  }
  // Waits until the server has finished reading every request.
  void wait_until_all_ended(std::chrono::seconds most) const {
    for (auto until = Clock::now() + most; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      bool ended = true;
      for (const auto& e : server_->exchanges()) ended = ended && e.ended;
      if (ended) return;
    }
  }

  std::unique_ptr<ShapedLink> link_;
  std::unique_ptr<SlowLinkServer> server_;
  std::shared_ptr<Transport> transport_;
};

TEST_F(DeepQueue, AConnectionWaitingItsTurnIsNotCut) {
  start();
  BlockPut moving(*transport_, *server_, 'M', 4 << 20);  // some 35 s of the link
  const int moving_port = connections(1).at(0);
  std::this_thread::sleep_for(2s);
  BlockPut waiting(*transport_, *server_, 'W', 1 << 20);
  int waiting_port = 0;
  for (int port : connections(2)) {
    if (port != moving_port) waiting_port = port;
  }
  ASSERT_NE(waiting_port, 0);
  std::this_thread::sleep_for(1s);  // its first window is on the way
  link_->lose_from_client(waiting_port);
  std::this_thread::sleep_for(2 * kStallLimit);
  link_->deliver_again();
  moving.wait();
  waiting.wait();
  EXPECT_FALSE(moving.failure()) << *moving.failure();
  EXPECT_FALSE(waiting.failure()) << "the connection waiting its turn: " << *waiting.failure();
  const auto waiting_seen = seen(waiting);
  ASSERT_EQ(waiting_seen.size(), 1u) << "the waiting block must go once, not be cut and sent again";
  EXPECT_FALSE(waiting_seen[0].reset);
  EXPECT_EQ(seen(moving).size(), 1u);
}

// Nothing the client sends arrives any more: both connections are cut,
// the one that moved last after the stall limit, the other at most its own
// retransmission timeout (itself at most the limit) later.
TEST_F(DeepQueue, ALinkThatIsGoneIsCut) {
  start();
  BlockPut first(*transport_, *server_, 'A', 4 << 20);
  BlockPut second(*transport_, *server_, 'B', 4 << 20);
  connections(2);
  std::this_thread::sleep_for(3s);
  link_->lose_from_client();
  const auto lost_at = Clock::now();
  first.wait();
  second.wait();
  for (const BlockPut* put : {&first, &second}) {
    ASSERT_TRUE(put->failure().has_value());
    EXPECT_EQ(*put->failure(), kStalled);
    EXPECT_GE(put->ended() - lost_at, kStallLimit - 1s);  // the last acknowledgements were on their way
    EXPECT_LT(put->ended() - lost_at, 2 * kStallLimit + 3s) << seconds(put->ended() - lost_at) << " s";
  }
}

// One of two connections meets a peer that stops reading after 64 KiB (its
// window closes) while the other's block moves: the stopped one is cut once
// the stall limit has passed and its connection reset, so that when the peer
// reads again it finds a reset; the other goes once.
TEST_F(DeepQueue, APeerThatStopsReadingIsCutWhileTheOtherMoves) {
  SlowLinkOptions options;
  options.receive_buffer = 64 * 1024;
  options.stop_reading_after = 64 * 1024;
  options.stopped_for = 25s;
  options.slow_targets = "blockid=SAAA";
  start(options);
  BlockPut moving(*transport_, *server_, 'M', 2 << 20);
  connections(1);
  std::this_thread::sleep_for(2s);
  const auto started = Clock::now();
  BlockPut stopped(*transport_, *server_, 'S', 1 << 20);
  stopped.wait();
  moving.wait();
  EXPECT_FALSE(moving.failure()) << *moving.failure();
  ASSERT_TRUE(stopped.failure().has_value());
  EXPECT_EQ(*stopped.failure(), kStalled);
  EXPECT_LT(stopped.ended() - started, 40s)
      << "cut long after the limit: " << seconds(stopped.ended() - started) << " s";
  wait_until_all_ended(30s);
  const auto stopped_seen = seen(stopped);
  ASSERT_EQ(stopped_seen.size(), 1u);
  EXPECT_TRUE(stopped_seen[0].reset) << "the stopped connection was not reset";
  EXPECT_EQ(seen(moving).size(), 1u);
}

// The user's case itself, 64 kbit/s with a 19 s queue, filled by another
// upload for 30 s before the request (about two minutes in all): the
// connection comes up within the connect limit (its SYN waits some 15 s),
// and each flight of its handshake waits as long again or longer with
// nothing of it acknowledged, well past the 10 s that a handshake on a fast
// path is given. Its kernel's round trip, measured from the SYN, gives it
// four times that. A try that fails on the link's own faults (a SYN lost at
// the full queue's tail past the connect limit, a reset, which `curl -T`
// meets on this link too) is made again, up to four tries; none may end on
// the handshake's limit.
TEST_F(DeepQueue, AHandshakeBehindAFullQueueIsWaitedFor) {
  link_ = std::make_unique<ShapedLink>(test::ShapedLinkOptions{.rate = "64kbit", .queue = "19s"});
  test::TestCertificates certs({}, {ShapedLink::kServerAddress});
  std::unique_ptr<test::FakeService> fake;
  link_->in_server([&] {
    test::FakeServiceOptions options;
    options.address = ShapedLink::kServerAddress;
    options.cert_file = certs.cert_file();
    options.key_file = certs.key_file();
    fake = std::make_unique<test::FakeService>(options);
  });
  BulkUpload bulk(*link_);
  std::this_thread::sleep_for(30s);
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  link_->in_client([&] { transport_ = make_curl_transport(); });
  unsetenv("SSL_CERT_FILE");
  auto request =
      make_request("PUT", fake->url("c/id/file.bin?comp=block&blockid=QUFBQQ%3D%3D&sv=2020-10-02&sig=SECRET"));
  ASSERT_TRUE(request.has_value()) << request.error().text();
  const std::string body = "abc";
  attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
  request->headers.set("x-ms-version", "2020-10-02");
  const auto started = Clock::now();
  auto response = transport_->round_trip(*request);
  for (int tries = 1; !response; ++tries) {
    const auto* failure = response.error().find<TransportError>();
    ASSERT_NE(failure, nullptr) << response.error().text();
    ASSERT_NE(failure->cause_text(), "TLS handshake timeout")
        << "try " << tries << ", after " << seconds(Clock::now() - started) << " s";
    if (tries == 4) break;
    response = transport_->round_trip(*request);
  }
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(response.has_value()) << response.error().text() << " after " << seconds(elapsed) << " s";
  EXPECT_EQ(response->status, 201);
  EXPECT_GE(elapsed, 30s) << "the queue was not as deep as the test needs";
  transport_.reset();
  fake.reset();
}

}  // namespace
}  // namespace fendrel::http
