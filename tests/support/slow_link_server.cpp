/*
 * Accepts loopback-style HTTP connections and reads and answers them as slowly as the options say,
 * keeping a record of each request. One thread accepts, and each connection gets a thread that
 * handles its requests one after another. The records, the open descriptors and the stop flag are
 * shared under one mutex. Every deliberate delay goes through a wait that the destructor can
 * interrupt, so a long pause does not hold up the end of a test.
 */
#include "slow_link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "fake_service.h"
#include "loopback_socket.h"

namespace fendrel::test {

// The small buffer matters as much as the rate: with a large one the kernel would take in much of
// the body at once, and the sender would not notice the slow reader.
SlowLinkOptions slow_reader(std::size_t rate) {
  SlowLinkOptions options;
  options.receive_buffer = 4096;
  options.read_rate = rate;
  return options;
}

SlowLinkOptions dripped_head(std::chrono::milliseconds pause, std::size_t bytes) {
  SlowLinkOptions options;
  options.head_drip = pause;
  options.head_drip_bytes = bytes;
  return options;
}

SlowLinkOptions stopped_reader(std::int64_t after, std::chrono::milliseconds stopped_for) {
  SlowLinkOptions options;
  options.receive_buffer = 4096;
  options.stop_reading_after = after;
  options.stopped_for = stopped_for;
  return options;
}

SlowLinkServer::SlowLinkServer(SlowLinkOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen(), because accepted sockets inherit the size and the window is first offered
  // in the handshake.
  if (options_.receive_buffer > 0) {
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + options_.address);
  }
  // The port was left 0 in the address, so the system chose one and getsockname() filled it in.
  // The thread starts last, when all it uses is in place.
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

SlowLinkServer::~SlowLinkServer() {
  {
    // The order matters. The flag and the shutdowns wake threads in recv(), the notification wakes
    // those in pause(), and the listener's shutdown ends accept4(). The accept thread is joined
    // first, so that threads_ no longer grows while it is walked. The joins run without the lock,
    // which the ending threads still need.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

std::string SlowLinkServer::url(std::string_view path_and_query) const {
  return "http://" + options_.address + ":" + std::to_string(port_) + "/" + std::string(path_and_query);
}

std::vector<SlowLinkExchange> SlowLinkServer::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

int SlowLinkServer::connections() const {
  std::lock_guard lock(mu_);
  return connection_count_;
}

bool SlowLinkServer::pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // The predicate keeps a spurious wake-up from shortening the wait. A duration of zero or less
  // returns at once, which the rate control in serve() relies on when a read is already due.
  stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

void SlowLinkServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted must not end the loop; other errors, the
      // destructor's shutdown among them, do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Without this, the kernel could join the bytes of a dripped head into fewer packets.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through fds_ would not be shut down by it,
    // and joining its thread could then hang. It is closed here instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    const int index = connection_count_++;
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void SlowLinkServer::serve(int fd, int index) {
  struct Closer {
    SlowLinkServer* self;
    int fd;
    ~Closer() {
      // Removing and closing under one lock keeps the destructor from shutting down a descriptor
      // number that has since been given to something else.
      std::lock_guard lock(self->mu_);
      std::erase(self->fds_, fd);
      ::close(fd);
    }
  } closer{this, fd};
  std::string buffer;  // bytes read but not yet used
  bool reset = false;
  // One recv of at most `want` bytes into `buffer`; false at the end.
  auto fill = [&](std::size_t want) {
    std::string chunk(want, '\0');
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == ECONNRESET) reset = true;
    // Zero is the peer's orderly close and ends reading like an error does; `reset` tells the two
    // apart for ECONNRESET.
    if (n <= 0) return false;
    buffer.append(chunk, 0, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    // The head: its lines up to the empty one; small, so read freely.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > 64 * 1024 || !fill(4096)) {
        if (reset) {
          std::lock_guard lock(mu_);
          for (auto& e : exchanges_) {
            if (e.connection == index && !e.answered) e.reset = true;
          }
        }
        return;
      }
    }
    const std::string head = buffer.substr(0, head_end);
    // What followed the head stays in the buffer: the start of the body, or even a next request.
    buffer.erase(0, head_end + 4);
    SlowLinkExchange exchange;
    exchange.connection = index;
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    exchange.method = head.substr(0, sp1);
    exchange.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Starting at the first line break skips the request line. For "Content-Length: 42" the name
    // with its colon takes 15 characters, the digits start at 16 and body_expected becomes 42.
    // Without the header it stays 0 and no body is read.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.starts_with("content-length:")) {
        const std::size_t digits = line.find_first_not_of(' ', 15);
        std::from_chars(line.data() + digits, line.data() + line.size(), exchange.body_expected);
      }
    }
    const bool slow = options_.slow_targets.empty() || exchange.target.find(options_.slow_targets) != std::string::npos;
    std::size_t slot;
    {
      std::lock_guard lock(mu_);
      exchanges_.push_back(exchange);
      // An index is kept, not a reference, because other connections may add entries and move the
      // vector's storage. The thread works on its own copy and record() publishes it.
      slot = exchanges_.size() - 1;
    }
    auto record = [&] {
      std::lock_guard lock(mu_);
      exchanges_[slot] = exchange;
    };

    // The body, at the rate asked for, with the stop asked for.
    std::string body = buffer.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                            exchange.body_expected, static_cast<std::int64_t>(buffer.size()))));
    buffer.erase(0, body.size());
    const auto started = Clock::now();
    std::chrono::nanoseconds stopped{0};
    bool stopped_once = false;
    // The buffer is empty whenever this loop runs, and `want` never exceeds what is missing, so no
    // byte of a later request is taken into the body.
    while (static_cast<std::int64_t>(body.size()) < exchange.body_expected) {
      std::size_t want = static_cast<std::size_t>(exchange.body_expected) - body.size();
      if (slow && options_.stop_reading_after >= 0 && !stopped_once &&
          static_cast<std::int64_t>(body.size()) >= options_.stop_reading_after) {
        stopped_once = true;
        const auto before = Clock::now();
        if (!pause(options_.stopped_for)) return;
        // The time spent stopped shifts the rate's schedule, so reading does not rush to catch up
        // afterwards.
        stopped += Clock::now() - before;
      }
      if (slow && options_.stop_reading_after >= 0 && !stopped_once) {
        // Ends the read exactly at the stop: with a stop after 1000 bytes and 900 read, at most
        // 100 are taken. The subtraction cannot wrap, since a body already at the mark has set
        // stopped_once above.
        want = std::min<std::size_t>(want, static_cast<std::size_t>(options_.stop_reading_after) - body.size());
      }
      if (slow && options_.read_rate > 0) {
        // Each read takes an eighth of a second's worth, no sooner than the
        // rate allows.
        want = std::min(want, std::max<std::size_t>(1, options_.read_rate / 8));
        // At 8192 bytes per second each read takes at most 1024, and with 4096 read the next is
        // due half a second after the start, plus any time stopped.
        const auto due =
            started + stopped +
            std::chrono::nanoseconds(static_cast<std::int64_t>(body.size() * 1'000'000'000ull / options_.read_rate));
        if (!pause(due - Clock::now())) return;
      }
      want = std::min<std::size_t>(want, 256 * 1024);
      if (!fill(want)) break;
      body += buffer;
      buffer.clear();
      exchange.body_read = static_cast<std::int64_t>(body.size());
      record();
    }
    exchange.body_read = static_cast<std::int64_t>(body.size());
    exchange.reset = reset;
    exchange.ended = true;
    // The peer ended before its whole body came, so there is no hash and no answer.
    if (exchange.body_read < exchange.body_expected) {
      record();
      return;
    }
    exchange.body_sha256 = sha256_hex(body);
    record();

    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nx-ms-request-id: slow-link\r\n\r\n";
    // With 5 bytes and a pause of 100 ms, "HTTP/" takes half a second and the rest follows in one
    // piece. A target that is not slow drips nothing.
    const std::size_t dripped =
        slow && options_.head_drip.count() > 0 ? std::min(options_.head_drip_bytes, answer.size()) : 0;
    for (std::size_t i = 0; i < dripped; ++i) {
      if (!pause(options_.head_drip) || !write_all(fd, std::string_view(answer).substr(i, 1))) return;
    }
    if (!write_all(fd, std::string_view(answer).substr(dripped))) return;
    exchange.answered = true;
    record();
  }
}

}  // namespace fendrel::test
