/*
 * Runs an HTTP proxy on a loopback port that the system picks, with one thread for each accepted
 * client. A client's thread reads request heads in turn and either opens a CONNECT tunnel or
 * forwards an absolute-form request, then passes the response back. Of the requested address only
 * the port counts: connections go out to 127.0.0.1. The threads share the request log, the
 * descriptor list and the pending cut under `mu_`. Descriptors stay in the list until the
 * destructor, which shuts them down to wake blocked threads, joins those threads and only then
 * closes them.
 */
#include "proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "loopback_socket.h"

namespace fendrel::test {
namespace {

// The port of "host:port" or of an authority; `fallback` when none is given.
int port_of(std::string_view authority, int fallback) {
  // A last colon with a ']' after it lies inside an IPv6 literal: "[::1]" gives the fallback,
  // "[::1]:8080" gives 8080.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    try {
      return std::stoi(std::string(authority.substr(colon + 1)));
    } catch (...) {
      return -1;
    }
  }
  return fallback;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[64 * 1024];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors set `revents` too, though only POLLIN was asked for; the recv below
      // then reports the end and stops both directions.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// A negative value means that no response is cut.
ProxyServer::ProxyServer(long long cut_first_response_after) : cut_after_(cut_first_response_after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed `addr` asks for port 0, so the kernel chooses one and getsockname reads it back.
  // Listening starts before the constructor returns, so clients can connect at once.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy: bind");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ProxyServer::~ProxyServer() {
  {
    // Released before the joins, because the threads being joined take `mu_` themselves.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined first, since the accept loop appends to `threads_`, which the next line walks.
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  for (int fd : fds_) ::close(fd);
}

std::string ProxyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ProxyServer::request_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ProxyServer::accept_loop() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Held over both the check and the registration: a new client is either in `fds_` when the
    // destructor sweeps it, or sees `stopping_` and is closed here.
    std::lock_guard lock(mu_);
    if (client < 0 || stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    fds_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

namespace {

// Buffered reading from a socket.
struct Stream {
  int fd;
  std::string buf;

  bool fill() {
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // A message head through its blank line, or nullopt at the end of the stream.
  std::optional<std::string> head() {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // The limit is tested before each read, so the buffer can pass 64 KiB by at most one read.
      if (buf.size() > 64 * 1024 || !fill()) return std::nullopt;
    }
    std::string h = buf.substr(0, end + 4);
    // Bytes after the blank line stay buffered: they begin the body or the next message.
    buf.erase(0, end + 4);
    return h;
  }
  // Passes `n` bytes (or, with n < 0, everything up to the end) to `out`.
  bool pass(long long n, int out) {
    for (;;) {
      // With n = 100 and 30 bytes buffered, 30 are sent and 70 remain to be read; anything beyond
      // `n` is kept for the next head.
      std::size_t take = n < 0 ? buf.size() : std::min<std::size_t>(buf.size(), static_cast<std::size_t>(n));
      if (!write_all(out, std::string_view(buf).substr(0, take))) return false;
      buf.erase(0, take);
      if (n >= 0) n -= static_cast<long long>(take);
      if (n == 0) return true;
      // The end of the stream completes a body of unknown length but leaves a counted one short.
      if (!fill()) return n < 0;
    }
  }
};

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The Content-Length of a message head; -1 when it has none.
long long content_length(const std::string& head) {
  const std::string l = lower(head);
  // The leading line break keeps names that merely end in "content-length" from matching. The
  // pattern is 17 characters long, and stoll skips the blanks after it.
  auto at = l.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::stoll(l.substr(at + 17));
}

}  // namespace

void ProxyServer::serve(int client) {
  Stream from_client{client, {}};
  std::optional<Stream> from_upstream;
  for (;;) {
    auto head = from_client.head();
    if (!head) break;
    const std::string line = head->substr(0, head->find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    if (method == "CONNECT") {
      int upstream = connect_loopback(port_of(target, 443));
      if (upstream < 0) {
        write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      {
        // Registered so that the destructor can wake a relay blocked on this socket, and close it
        // later.
        std::lock_guard lock(mu_);
        fds_.push_back(upstream);
      }
      // The client may have sent tunnel bytes right behind its CONNECT head. They are already in
      // the buffer, where relay, which reads only the sockets, would miss them.
      if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && write_all(upstream, from_client.buf)) {
        relay(client, upstream);
      }
      ::shutdown(upstream, SHUT_RDWR);
      break;
    }

    // Absolute form: "http://host[:port]/path?query" goes upstream in origin
    // form; request and response bodies pass by their Content-Length.
    if (target.rfind("http://", 0) != 0) {
      write_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    const auto path_at = target.find('/', 7);
    const std::string authority = target.substr(7, path_at == std::string::npos ? std::string::npos : path_at - 7);
    const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
    // The first request opens the upstream connection; later ones from this client reuse it.
    if (!from_upstream) {
      int upstream = connect_loopback(port_of(authority, 80));
      if (upstream < 0) {
        write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      {
        std::lock_guard lock(mu_);
        fds_.push_back(upstream);
      }
      from_upstream.emplace(Stream{upstream, {}});
    }
    // `sp2` indexes the head as well as its first line, so the rest, from the space before the
    // version on, goes out unchanged.
    std::string forwarded = method + " " + path + head->substr(sp2);
    const long long request_body = content_length(*head);
    if (!write_all(from_upstream->fd, forwarded) ||
        (request_body > 0 && !from_client.pass(request_body, from_upstream->fd)))
      break;
    auto response = from_upstream->head();
    if (!response) break;
    long long cut = -1;
    {
      std::lock_guard lock(mu_);
      // Leaves -1 behind, so one response at most is cut, whichever connection gets there first.
      std::swap(cut, cut_after_);
    }
    if (cut >= 0) {
      // substr stops at the head's end: a cut of 20 sends 20 bytes, and one longer than the head
      // sends just the head.
      write_all(client, std::string_view(*response).substr(0, static_cast<std::size_t>(cut)));
      break;
    }
    if (!write_all(client, *response)) break;
    const long long response_body = content_length(*response);
    // A HEAD response may state a length yet has no body, so waiting for one would hang.
    if (response_body != 0 && method != "HEAD" && !from_upstream->pass(response_body, client)) break;
    // Without a length, only closing the connection tells the client that the body is over.
    if (response_body < 0) break;
  }
  ::shutdown(client, SHUT_RDWR);
  // Shut down but not closed: `fds_` still lists the descriptor, and a reused number would make
  // the destructor close someone else's socket.
  if (from_upstream) ::shutdown(from_upstream->fd, SHUT_RDWR);
}

}  // namespace fendrel::test
