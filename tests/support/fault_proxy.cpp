/*
 * Sits between an uploader and a server on the loopback interface, relaying HTTP/1.1 requests and
 * spoiling chosen exchanges on the way. One thread accepts connections and gives each its own
 * thread, which reads a request, names its operation, counts the attempt, asks the plan for a
 * fault and then applies it before, instead of or after the relay. The random plans depend only on
 * seed, operation and attempt, so thread timing does not change which fault a given try gets.
 * Descriptors, records, attempt counts, the link deadline and the stop flag are shared under one
 * mutex. Destruction sets the flag, shuts the sockets down and wakes the waits, then joins the
 * threads before closing what is left.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "fake_service.h"
#include "loopback_socket.h"

namespace fendrel::test {

// Returns views of string literals, so the result never dangles. There is no default case, which
// lets a compiler warn when a new kind is missing; a value outside the enum gives "?".
std::string_view fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone: return "none";
    case FaultKind::kResetBeforeBody: return "reset-before-body";
    case FaultKind::kResetMidBody: return "reset-mid-body";
    case FaultKind::kStall: return "stall";
    case FaultKind::kTruncatedResponse: return "truncated-response";
    case FaultKind::kStatus500: return "500";
    case FaultKind::kStatus500RetryAfter: return "500-retry-after";
    case FaultKind::kStatus503: return "503";
    case FaultKind::kStatus503RetryAfter: return "503-retry-after";
    case FaultKind::kSlowDrip: return "slow-drip";
    case FaultKind::kEarly403: return "early-403";
    case FaultKind::kSlowDrain: return "slow-drain";
    case FaultKind::kDrippedHead: return "dripped-head";
    case FaultKind::kStopReading: return "stop-reading";
    case FaultKind::kLinkDown: return "link-down";
  }
  return "?";
}

// The kinds listed as false only delay: the request is still relayed and its answer passed on in
// full. Any kind not listed counts as failing, so a new delaying kind has to be added here. Only
// the kind is looked at, not how long the delay is.
bool fails_the_try(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone:
    case FaultKind::kStall:
    case FaultKind::kSlowDrip:
    case FaultKind::kSlowDrain:
    case FaultKind::kDrippedHead:
    case FaultKind::kLinkDown: return false;
    default: return true;
  }
}

namespace {

using std::chrono::milliseconds;

// FNV-1a: a hash that is the same on every build, so that seeds replay.
std::uint64_t stable_hash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The loop variable is unsigned so that bytes of 0x80 and above hash alike whether plain char is
  // signed or not. The product wraps modulo 2^64.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

}  // namespace

namespace {

// Draws one fault. A zero `stall_limit` draws the service's kinds alone.
Fault draw_fault(std::uint64_t seed, double fault_rate, milliseconds stall_limit, const std::string& operation,
                 int attempt) {
  // The generator is seeded afresh from seed, operation and attempt, with the 64-bit values split
  // because seed_seq keeps 32 bits of each element. The order of the draws below is part of what a
  // seed means: adding or moving one changes the draws after it.
  const std::uint64_t op = stable_hash(operation);
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(op >> 32),
                    static_cast<std::uint32_t>(attempt)};
  std::mt19937_64 rng(seq);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Fault f;
  // The draw lies in [0, 1), so a rate of 0 gives no faults and a rate of 1 gives one on each try.
  if (unit(rng) >= fault_rate) return f;
  // Weights of the kinds after kNone, in kAllFaultKinds order; kLinkDown is
  // never drawn.
  std::discrete_distribution<int> kind = stall_limit.count() == 0
                                             ? std::discrete_distribution<int>{4, 4, 4, 4, 4, 4, 4, 4, 4, 1}
                                             : std::discrete_distribution<int>{4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 4, 4, 4};
  // The 1 skips kNone at the front of the array.
  f.kind = kAllFaultKinds[1 + kind(rng)];
  // A fraction of the request body or, for a truncated response, of the answer; serve() turns it
  // into a byte count.
  f.at = unit(rng);
  // Half of the stalls come after the whole body has been read, when the uploader is already
  // waiting for its answer. The extra number is drawn for stalls alone.
  if (f.kind == FaultKind::kStall && unit(rng) < 0.5) f.at = 1;
  // A random multiple of the stall limit: with a limit of 10000 ms, times_limit(0.1, 0.5) gives
  // between 1000 and 5000 ms.
  auto times_limit = [&](double lo, double hi) {
    return milliseconds(static_cast<std::int64_t>(std::uniform_real_distribution<double>(lo, hi)(rng) *
                                                  static_cast<double>(stall_limit.count())));
  };
  switch (f.kind) {
    case FaultKind::kStall:
      f.duration = stall_limit.count() == 0 ? milliseconds(std::uniform_int_distribution<int>(1000, 5000)(rng))
                                            : times_limit(0.1, 0.5);
      break;
    case FaultKind::kSlowDrip: f.duration = milliseconds(std::uniform_int_distribution<int>(1000, 4000)(rng)); break;
    case FaultKind::kEarly403: f.duration = milliseconds(3000); break;  // how long a graceful close holds
    case FaultKind::kSlowDrain:
      // Bytes per second, 8 to 32 KiB; serve() reads a tenth of it every 100 ms.
      f.drain_rate = static_cast<std::size_t>(std::uniform_int_distribution<int>(8, 32)(rng)) * 1024;
      f.duration = times_limit(1.5, 3);
      break;
    case FaultKind::kDrippedHead:
      f.dripped_bytes = std::uniform_int_distribution<int>(2, 5)(rng);
      // The duration covers all the dripped bytes, and serve() divides it again, so each single
      // gap is 0.4 to 0.6 of the limit. With a limit of 10 s, a factor of 0.5 and 4 bytes, it is
      // 20 s in total and 5 s per byte: the head as a whole outlasts the limit while no gap does.
      f.duration = times_limit(0.4, 0.6) * f.dripped_bytes;
      break;
    case FaultKind::kStopReading:
      // Outlasts the stall limit by at least 3 s, which leaves time to see the uploader give up.
      f.duration = stall_limit + milliseconds(std::uniform_int_distribution<int>(3000, 8000)(rng));
      break;
    default: break;
  }
  // Drawn for each fault, whatever its kind. serve() uses the seconds only for the Retry-After
  // kinds and `reset` only for the early 403.
  f.retry_after_seconds = std::uniform_int_distribution<int>(1, 3)(rng);
  f.reset = unit(rng) < 0.5;
  return f;
}

}  // namespace

// The returned plan holds copies and no changing state, so connection threads may call it at the
// same time.
FaultPlan random_fault_plan(std::uint64_t seed, double fault_rate) {
  return [seed, fault_rate](const std::string& operation, int attempt) {
    return draw_fault(seed, fault_rate, milliseconds(0), operation, attempt);
  };
}

// A limit above zero adds three kinds to the draw and scales the stalls to it; a limit of zero
// gives the same faults as the overload without one.
FaultPlan random_fault_plan(std::uint64_t seed, double fault_rate, milliseconds stall_limit) {
  return [seed, fault_rate, stall_limit](const std::string& operation, int attempt) {
    return draw_fault(seed, fault_rate, stall_limit, operation, attempt);
  };
}

namespace {

// Buffered reading from a socket. Every read appends to `buf`; the taking
// functions move bytes from its front to their output.
// `link_up`, when set, is asked before every read and waits while the link
// is down; false ends the stream.
struct Stream {
  // Borrowed: the stream never closes it, the proxy does through its table of descriptors.
  int fd;
  std::string buf;
  std::function<bool()> link_up;

  // Reads once, at most `most` bytes.
  bool fill(std::size_t most = 64 * 1024) {
    if (link_up && !link_up()) return false;
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd, tmp, std::min(most, sizeof tmp), 0);
    // End of stream and error look the same to the caller. Bytes read earlier stay in `buf`.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Everything up to and including the first `delimiter`.
  std::optional<std::string> through(std::string_view delimiter, std::size_t limit) {
    std::size_t end;
    // The search starts from the front after each read, so a delimiter split between two reads is
    // still found. The limit is checked before reading, so `buf` can pass it by one read. On
    // failure nothing is taken out.
    while ((end = buf.find(delimiter)) == std::string::npos) {
      if (buf.size() > limit || !fill()) return std::nullopt;
    }
    std::string out = buf.substr(0, end + delimiter.size());
    buf.erase(0, end + delimiter.size());
    return out;
  }
  // Includes the empty line that ends the head. What was read beyond it stays in `buf` as the
  // start of the body.
  std::optional<std::string> head() { return through("\r\n\r\n", 64 * 1024); }
  std::optional<std::string> line() { return through("\r\n", 64 * 1024); }
  // Appends the next `n` bytes to `out`.
  bool take(std::size_t n, std::string& out) {
    // Waits until all `n` bytes are buffered, so on failure `out` is unchanged.
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
  // Appends everything up to the end of the stream to `out`.
  void take_all(std::string& out) {
    while (fill()) {
    }
    out += buf;
    buf.clear();
  }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of header `name` in a message head, if present.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request or status line. Each turn looks at the text
  // between two breaks; the empty line at the end has no colon and so never matches. With a
  // repeated header the first one wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end - at - 2);
    if (auto colon = line.find(':'); colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<std::int64_t> number(std::string_view text, int base = 10) {
  std::int64_t v = 0;
  // Parsing stops at the first character that is not a digit of the base, and what follows is
  // ignored. Empty text, a negative value and one too large for 64 bits give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || v < 0) return std::nullopt;
  return v;
}

// Reads one answer of the server: its head and body as they came, framing
// included. Informational (1xx) answers are skipped. Sets `status`.
std::optional<std::string> read_answer(Stream& up, int& status) {
  std::string answer;
  do {
    auto head = up.head();
    // In "HTTP/1.1 200" the status code is characters 9 to 11, so a usable head has at least 12.
    if (!head || head->size() < 12) return std::nullopt;
    status = static_cast<int>(number(std::string_view(*head).substr(9, 3)).value_or(0));
    // Assigned, not appended, so that the head of a skipped 1xx answer is dropped.
    answer = *head;
  } while (status >= 100 && status < 200);

  auto encoding = header_value(answer, "Transfer-Encoding");
  // Checked before Content-Length, because chunked framing takes precedence when both are present.
  if (encoding && iequals(*encoding, "chunked")) {
    for (;;) {
      auto size_line = up.line();
      if (!size_line) return std::nullopt;
      answer += *size_line;
      // The size is hexadecimal and may be followed by an extension: "1a;x=1" is read as 26.
      auto size = number(std::string_view(*size_line).substr(0, size_line->find_first_of(";\r")), 16);
      if (!size) return std::nullopt;
      if (*size == 0) {  // trailers, then the empty line
        for (;;) {
          auto trailer = up.line();
          if (!trailer) return std::nullopt;
          answer += *trailer;
          if (*trailer == "\r\n") return answer;
        }
      }
      // The 2 covers the line break that follows the data of each chunk.
      if (!up.take(static_cast<std::size_t>(*size) + 2, answer)) return std::nullopt;
    }
  }
  if (auto length = header_value(answer, "Content-Length")) {
    auto n = number(*length);
    if (!n || !up.take(static_cast<std::size_t>(*n), answer)) return std::nullopt;
    return answer;
  }
  // These answers have no body; without this line take_all() would wait for the server to close.
  if (status == 204 || status == 304) return answer;
  // With neither chunks nor a length, only the end of the connection marks the end of the body.
  up.take_all(answer);
  return answer;
}

// The service's XML error answer.
std::string error_answer(int status, std::string_view code, std::string_view message, std::string_view extra_headers,
                         std::string_view detail = {}) {
  // `message` serves both as the reason phrase and inside the XML. `extra_headers` is pasted in
  // front of Content-Length, so it must be empty or consist of whole lines, each with its line
  // break. The length counts bytes, including the three of the byte order mark.
  std::string body = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + std::string(code) +
                     "</Code><Message>" + std::string(message) +
                     "\nRequestId:5f7e2a11-601e-0042-5c3a-4e2b1c000000\nTime:2026-12-16T00:00:00.0000000Z</Message>";
  if (!detail.empty()) body += "<AuthenticationErrorDetail>" + std::string(detail) + "</AuthenticationErrorDetail>";
  body += "</Error>";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(message) +
         "\r\nContent-Type: application/xml\r\nServer: Windows-Azure-Blob/1.0 Microsoft-HTTPAPI/2.0\r\n"
         "x-ms-error-code: " +
         std::string(code) + "\r\n" + std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// "block N", "block list", or method and path.
std::string operation_of(const std::string& method, const std::string& target) {
  // Fills in just enough of a request for the fake service's own predicates to classify it. The
  // name is the key for both the attempt count and the plan; the first two forms leave out the
  // path, so equal block numbers of different blobs share one count.
  RecordedRequest r;
  r.method = method;
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (is_put_block_list(r)) return "block list";
  if (is_put_block(r)) {
    // A block ID that yields no number falls through to method and path.
    if (auto n = block_number(r)) return "block " + std::to_string(*n);
  }
  return method + " " + r.path;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port, FaultPlan plan) : upstream_port_(upstream_port), plan_(std::move(plan)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fault proxy: socket");
  // The port stays zero, so the system picks a free one, and getsockname() reads it back for
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Set on the listener, so that the window offered is small from the start.
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // The destructor does not run when a constructor throws, so the listener has to be closed here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fault proxy: bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the listener is ready and nothing after it can throw and leave the thread
  // unjoined.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  {
    // The flag and the shutdowns share one locked step with the registration in accept_loop(): a
    // client connection is either in the table and shut down here, or sees the flag and is closed
    // there.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads in pause() and wait_for_link(); those blocked on a socket were woken by the
  // shutdown.
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the others, because accept_loop() is what adds to threads_.
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  for (auto& [id, fd] : fds_) ::close(fd);
}

std::vector<FaultRecord> FaultProxy::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void FaultProxy::accept_loop() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // A connection accepted while the proxy is stopping is closed unserved. An error from accept
    // also ends the loop.
    if (client < 0 || stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    // Identifiers are never reused, unlike descriptor numbers, and are shared by client and server
    // connections.
    const int id = next_id_++;
    fds_[id] = client;
    threads_.emplace_back([this, id] { serve(id); });
  }
}

// True when the full time has passed, false as soon as the proxy is stopping, in which case the
// caller should give up its connection.
bool FaultProxy::pause(milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// Descriptors are closed only here and in the destructor, under the lock, so
// the destructor never shuts down a number that another connection reuses.
void FaultProxy::close_connection(int id, bool reset) {
  std::lock_guard lock(mu_);
  auto it = fds_.find(id);
  // An unknown identifier is ignored, so closing twice does no harm.
  if (it == fds_.end()) return;
  if (reset) {
    linger hard{1, 0};  // close() then sends a reset instead of a FIN
    ::setsockopt(it->second, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(it->second);
  fds_.erase(it);
}

// Holds back the calling thread while the link is down, and returns false only when the proxy is
// stopping. The deadline is read again after each wake, since another connection's fault may have
// moved it meanwhile.
bool FaultProxy::wait_for_link() {
  std::unique_lock lock(mu_);
  while (!stopping_ && std::chrono::steady_clock::now() < link_down_until_) {
    stop_cv_.wait_until(lock, link_down_until_);
  }
  return !stopping_;
}

bool FaultProxy::send_to_uploader(int fd, std::string_view data) {
  // The link is checked before each piece, so an outage that begins during a long answer holds
  // back the rest of it. An answer of 40 KiB goes out as 16, 16 and 8.
  constexpr std::size_t kPiece = 16 * 1024;
  while (!data.empty()) {
    if (!wait_for_link() || !write_all(fd, data.substr(0, kPiece))) return false;
    // remove_prefix() must not go past the end, hence the minimum; substr() above shortens the
    // last piece by itself.
    data.remove_prefix(std::min(kPiece, data.size()));
  }
  return true;
}

void FaultProxy::set_reset_by_uploader(std::size_t index) {
  std::lock_guard lock(mu_);
  records_[index].reset_by_uploader = true;
}

void FaultProxy::set_answered(std::size_t index) {
  std::lock_guard lock(mu_);
  records_[index].answered = true;
}

void FaultProxy::set_drained_for(std::size_t index, milliseconds d) {
  std::lock_guard lock(mu_);
  records_[index].drained_for = d;
}

int FaultProxy::fd_of(int id) const {
  // Gives -1 for a connection no longer in the table; reading from that fails, which ends serve().
  std::lock_guard lock(mu_);
  auto it = fds_.find(id);
  return it == fds_.end() ? -1 : it->second;
}

std::size_t FaultProxy::record(FaultRecord r) {
  // Callers keep the index, not a reference, because a later push_back may move the records.
  // Records are only appended, so an index stays valid.
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
  return records_.size() - 1;
}

void FaultProxy::set_upstream_status(std::size_t index, int status) {
  std::lock_guard lock(mu_);
  records_[index].upstream_status = status;
}

// Handles the requests of one client connection in turn. `continue` keeps the connection for the
// next request, `break` leads to the plain close at the end, and `return` is for paths that have
// already closed it.
void FaultProxy::serve(int id) {
  Stream client{fd_of(id), {}, [this] { return wait_for_link(); }};
  for (;;) {
    auto head = client.head();
    if (!head) break;
    const std::string line = head->substr(0, head->find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    if (auto te = header_value(*head, "Transfer-Encoding"); te && !iequals(*te, "identity")) {
      // The uploader always sends a Content-Length; a chunked request is a fault of its own.
      send_to_uploader(client.fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    const std::string method = line.substr(0, sp1);
    // A missing or unreadable length counts as an empty body.
    const std::size_t body_size =
        static_cast<std::size_t>(number(header_value(*head, "Content-Length").value_or("0")).value_or(0));

    FaultRecord rec;
    rec.operation = operation_of(method, line.substr(sp1 + 1, sp2 - sp1 - 1));
    {
      std::lock_guard lock(mu_);
      // Counted over all connections and starting at 1, so a retry on a new connection goes on
      // with the same count.
      rec.attempt = ++attempts_[rec.operation];
    }
    // Called without the lock, possibly by several connection threads at once, so a plan with
    // state of its own must guard it.
    rec.fault = plan_(rec.operation, rec.attempt);
    // Copied because the record is moved away on the next line.
    const Fault fault = rec.fault;
    const std::size_t index = record(std::move(rec));
    // With `at` = 0.25 and a body of 1000 bytes this is 250; only `at` = 1 reaches the whole body.
    const auto part_of_body = static_cast<std::size_t>(std::floor(fault.at * static_cast<double>(body_size)));

    std::string body;
    switch (fault.kind) {
      case FaultKind::kResetBeforeBody: close_connection(id, true); return;
      // The result of take() is not needed: the connection is reset even if the client stopped
      // sending sooner.
      case FaultKind::kResetMidBody:
        client.take(part_of_body, body);
        close_connection(id, true);
        return;
      case FaultKind::kEarly403: {
        const std::string answer = error_answer(
            403, kEarly403ErrorCode,
            "Server failed to authenticate the request. Make sure the value of Authorization header is formed "
            "correctly including the signature.",
            "Connection: close\r\n",
            "Signed expiry time [Wed, 01 Jan 2025 00:00:00 GMT] must be after signed start time "
            "[Wed, 16 Dec 2026 00:00:00 GMT]");
        // Sent when only the head has been handled, so the uploader may still be writing its body
        // when the answer arrives.
        send_to_uploader(client.fd, answer);
        if (!fault.reset) {
          // The sending side closes; the rest of the body is never read.
          ::shutdown(client.fd, SHUT_WR);
          pause(fault.duration);
        }
        // Without the pause above, a reset follows the answer at once; in the graceful case the
        // client has had `duration` to read it.
        close_connection(id, fault.reset);
        return;
      }
      case FaultKind::kStall:
        // After the stall the switch ends normally: the rest of the body is read below and the
        // request is relayed as usual.
        if (!client.take(std::min(part_of_body, body_size), body) || !pause(fault.duration)) {
          close_connection(id, false);
          return;
        }
        break;
      case FaultKind::kSlowDrain: {
        // Reads from the socket at the rate, a tenth of a second's share at
        // a time; what an earlier read left in the buffer is taken at once.
        const auto drain_started = std::chrono::steady_clock::now();
        const auto until = drain_started + fault.duration;
        // At 8 KiB per second this is 819 bytes per tenth of a second. The lower bound of 1 keeps
        // a rate below 10 from asking for nothing.
        const std::size_t share = std::max<std::size_t>(1, fault.drain_rate / 10);
        // Ends with the whole body or when the time is up; in the second case the rest is read at
        // full speed after the switch.
        while (body.size() < body_size && std::chrono::steady_clock::now() < until) {
          if (client.buf.empty() && (!pause(milliseconds(100)) || !client.fill(share))) {
            close_connection(id, false);
            return;
          }
          // Bytes beyond this body belong to the next request and stay in the buffer.
          const std::size_t n = std::min(client.buf.size(), body_size - body.size());
          body.append(client.buf, 0, n);
          client.buf.erase(0, n);
          // Updated after each piece, so records() shows the progress of a drain that is still
          // going on.
          set_drained_for(index,
                          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - drain_started));
        }
        break;
      }
      case FaultKind::kStopReading: {
        client.take(std::min(part_of_body, body_size), body);
        // Nothing more is read; the connection is only watched, so that the
        // uploader's reset is seen when it comes, even when the upload ends
        // before the stop does. A reset is an error on the socket; a plain
        // close only ends the stream, which is not looked at.
        const auto until = std::chrono::steady_clock::now() + fault.duration;
        while (std::chrono::steady_clock::now() < until && pause(milliseconds(50))) {
          // No events are asked for, yet poll() still reports POLLERR and POLLHUP. Waiting body
          // data therefore does not count as a sign of life or death.
          pollfd watch{client.fd, 0, 0};
          if (::poll(&watch, 1, 0) <= 0 || (watch.revents & (POLLERR | POLLHUP)) == 0) continue;
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          // Only a connection reset counts as the uploader giving up; other errors and a hang-up
          // just end the watch.
          if ((watch.revents & POLLERR) != 0 && error == ECONNRESET) set_reset_by_uploader(index);
          break;
        }
        close_connection(id, true);
        return;
      }
      case FaultKind::kLinkDown: {
        std::lock_guard lock(mu_);
        // The deadline holds for the client side of all connections, not just this one. This
        // request waits in its next read or send and is then relayed normally; traffic to the
        // server does not look at the deadline.
        link_down_until_ = std::chrono::steady_clock::now() + fault.duration;
        break;
      }
      default: break;
    }
    // Reads what the fault above left over. No case takes more than body_size, so the difference
    // cannot wrap around.
    if (!client.take(body_size - body.size(), body)) break;

    // The body has been read in full, but the request is not relayed: the server never sees this
    // try, and the connection stays open for the next one.
    if (fault.kind == FaultKind::kStatus500 || fault.kind == FaultKind::kStatus500RetryAfter ||
        fault.kind == FaultKind::kStatus503 || fault.kind == FaultKind::kStatus503RetryAfter) {
      const bool is_500 = fault.kind == FaultKind::kStatus500 || fault.kind == FaultKind::kStatus500RetryAfter;
      const bool retry_after =
          fault.kind == FaultKind::kStatus500RetryAfter || fault.kind == FaultKind::kStatus503RetryAfter;
      const std::string extra =
          retry_after ? "Retry-After: " + std::to_string(fault.retry_after_seconds) + "\r\n" : std::string();
      const std::string answer =
          is_500
              ? error_answer(500, "InternalError",
                             "Server encountered an internal error. Please try again after some time.", extra)
              : error_answer(503, "ServerBusy",
                             "The server is currently unable to receive requests. Please retry your request.", extra);
      if (!send_to_uploader(client.fd, answer)) break;
      set_answered(index);
      continue;
    }

    // Relayed on a connection of its own, so that no idle connection of the
    // server's ever goes stale under a waiting client.
    const int upstream_fd = connect_loopback(upstream_port_);
    if (upstream_fd < 0) {
      send_to_uploader(client.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    int upstream_id;
    {
      std::lock_guard lock(mu_);
      upstream_id = next_id_++;
      // Entered in the table so that the destructor can shut it down and free a thread waiting for
      // the server.
      fds_[upstream_id] = upstream_fd;
    }
    Stream upstream{upstream_fd, {}, {}};
    int status = 0;
    std::optional<std::string> answer;
    if (write_all(upstream_fd, *head) && write_all(upstream_fd, body)) answer = read_answer(upstream, status);
    close_connection(upstream_id, false);
    // Without a complete answer from the server the client gets nothing at all, only a closed
    // connection.
    if (!answer) break;
    // Noted before the answer is spoiled or sent, so a record can show that the server handled a
    // try whose answer the uploader never fully received.
    set_upstream_status(index, status);

    if (fault.kind == FaultKind::kTruncatedResponse) {
      // Counted over head and body together, so the cut may fall inside the head. With `at` below
      // 1 at least one byte is missing, and with 0 nothing is sent.
      const auto keep = static_cast<std::size_t>(std::floor(fault.at * static_cast<double>(answer->size())));
      send_to_uploader(client.fd, std::string_view(*answer).substr(0, keep));
      break;
    }
    if (fault.kind == FaultKind::kDrippedHead) {
      // A byte at a time, each after an equal share of the duration.
      const std::size_t drips = std::min(answer->size(), static_cast<std::size_t>(std::max(1, fault.dripped_bytes)));
      const auto gap = std::chrono::duration_cast<milliseconds>(fault.duration / std::max(1, fault.dripped_bytes));
      bool sent = true;
      for (std::size_t at = 0; sent && at < drips; ++at) {
        sent = pause(gap) && send_to_uploader(client.fd, std::string_view(*answer).substr(at, 1));
      }
      // Once the dripped bytes are out, the rest of the answer follows without delay.
      if (!sent || !send_to_uploader(client.fd, std::string_view(*answer).substr(drips))) break;
      set_answered(index);
      continue;
    }
    if (fault.kind == FaultKind::kSlowDrip) {
      // Up to 40 pieces, each after an equal share of the duration.
      const std::size_t pieces = std::clamp<std::size_t>(answer->size(), 1, 40);
      // Rounded up, so the pieces always cover the answer. 1000 bytes go out as 40 pieces of 25;
      // 50 bytes give pieces of 2, so 25 of them, and the drip then ends before the full duration.
      const std::size_t piece = (answer->size() + pieces - 1) / pieces;
      const auto gap = std::chrono::duration_cast<milliseconds>(fault.duration / pieces);
      bool sent = true;
      for (std::size_t at = 0; sent && at < answer->size(); at += piece) {
        sent = pause(gap) && send_to_uploader(client.fd, std::string_view(*answer).substr(at, piece));
      }
      if (!sent) break;
      set_answered(index);
      continue;
    }
    // Reached without a fault and by the kinds that only delayed the request. `answered` means
    // that the whole answer was written to the socket, not that the uploader has read it.
    if (!send_to_uploader(client.fd, *answer)) break;
    set_answered(index);
  }
  close_connection(id, false);
}

}  // namespace fendrel::test
