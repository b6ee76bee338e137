// A fault-injecting reverse proxy for the fault soak.
//
// FaultProxy listens on 127.0.0.1 at a port the system chooses and relays
// HTTP/1.1 requests to a server on 127.0.0.1 (the blob storage emulator):
// the uploader's --url names the proxy's port instead of the server's. Before
// relaying a request it asks its FaultPlan what to do with it, and either
// passes it through untouched or does one of the things a bad network or a
// troubled service does (see FaultKind). Each request is recorded with the
// fault it got.
//
// Requests are known by their operation: "block N" for a Put Block of block
// number N, "block list" for the Put Block List, and method and path for
// anything else. The attempt number counts the requests of one operation (1
// for its first).
//
// Besides a troubled service it plays a poor link between the uploader and
// the service (the link kinds of FaultKind): every connection from the
// uploader gets a small receive buffer (kReceiveBuffer), so that what the
// proxy does not read stays in the uploader's send queue, as on a slow link,
// rather than vanishing into a large buffer on this side. Because the plan sees only the operation and the attempt,
// and not the order in which concurrent requests arrive, a seeded plan gives
// the same faults on every replay.
//
// Typical use:
//   FaultProxy proxy(emulator_port, random_fault_plan(seed, 1.0 / 6));
//   ... run the uploader with --url http://127.0.0.1:<proxy.port()>/... ...
//   for (const FaultRecord& r : proxy.records()) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fendrel::test {

enum class FaultKind {
  kNone,                 // passed through untouched
  kResetBeforeBody,      // the connection is reset once the request head has arrived
  kResetMidBody,         // reset after part of the request body
  kStall,                // no reading or writing for a while, mid-body or before the answer; then passed through
  kTruncatedResponse,    // relayed, but the answer is cut short and the connection closed
  kStatus500,            // the service's 500 InternalError, instead of relaying
  kStatus500RetryAfter,  // the same with Retry-After
  kStatus503,            // the service's 503 ServerBusy, instead of relaying
  kStatus503RetryAfter,  // the same with Retry-After
  kSlowDrip,             // relayed, the answer sent a few bytes at a time
  kEarly403,             // 403 AuthenticationFailed before the body is read, then the connection is closed
  // The link kinds, sized by the uploader's stall limit:
  kSlowDrain,    // the body read at `drain_rate` bytes per second for `duration`, then at full speed
  kDrippedHead,  // the answer's first `dripped_bytes` bytes sent one at a time, `duration` in all
  kStopReading,  // nothing read after part of the body for `duration` (beyond the stall limit); never answered
  kLinkDown,     // for `duration`, nothing read or sent on any connection from the uploader
};

// Every kind, kNone first, in the order above.
inline constexpr FaultKind kAllFaultKinds[] = {
    FaultKind::kNone,
    FaultKind::kResetBeforeBody,
    FaultKind::kResetMidBody,
    FaultKind::kStall,
    FaultKind::kTruncatedResponse,
    FaultKind::kStatus500,
    FaultKind::kStatus500RetryAfter,
    FaultKind::kStatus503,
    FaultKind::kStatus503RetryAfter,
    FaultKind::kSlowDrip,
    FaultKind::kEarly403,
    FaultKind::kSlowDrain,
    FaultKind::kDrippedHead,
    FaultKind::kStopReading,
    FaultKind::kLinkDown,
};

// "none", "reset-before-body", "reset-mid-body", "stall", "truncated-response",
// "500", "500-retry-after", "503", "503-retry-after", "slow-drip", "early-403",
// "slow-drain", "dripped-head", "stop-reading", "link-down".
std::string_view fault_name(FaultKind kind);

// True for the kinds after which the uploader's try has failed and it must
// try again (or give up): resets, truncation, 500, 503, the early 403 and a
// link that stops beyond the stall limit.
bool fails_the_try(FaultKind kind);

// SO_RCVBUF of every connection from the uploader (the kernel doubles it).
// Small, because a receiver reopens a full window only once a good part of
// its buffer is free: a larger buffer read at a slow drain's rate would hold
// the window shut, and the link still, for seconds at a time.
inline constexpr int kReceiveBuffer = 16 * 1024;

// The error code the proxy's early 403 carries.
inline constexpr std::string_view kEarly403ErrorCode = "AuthenticationFailed";

struct Fault {
  FaultKind kind = FaultKind::kNone;
  // Where the fault strikes, as a fraction in [0, 1): of the request body for
  // kResetMidBody and kStall (1 for a stall means after the whole body, before
  // the answer), of the answer's bytes for kTruncatedResponse.
  double at = 0;
  // How long a kStall holds still and a kSlowDrip takes to send the answer;
  // for the link kinds, see FaultKind.
  std::chrono::milliseconds duration{0};
  // kSlowDrain: body bytes read per second while it lasts.
  std::size_t drain_rate = 0;
  // kDrippedHead: how many bytes of the answer come one at a time.
  int dripped_bytes = 0;
  // The Retry-After value, in seconds, of the *RetryAfter kinds.
  int retry_after_seconds = 0;
  // kEarly403: reset the connection right after the answer (true), or stop
  // reading, close the sending side and hold the connection a while (false).
  bool reset = false;
};

// Decides the fault for attempt `attempt` (1 for the first) of `operation`.
// Runs on the connection's thread, possibly on several at once.
using FaultPlan = std::function<Fault(const std::string& operation, int attempt)>;

// A plan that puts a fault on each request with probability `fault_rate`,
// choosing the kind and its parameters with std::mt19937_64 seeded from
// `seed`, the operation and the attempt. Stalls last 1 to 5 seconds, drips 1
// to 4 seconds, Retry-After values are 1 to 3 seconds. The early 403 ends the
// upload, so it is drawn a quarter as often as each other kind.
FaultPlan random_fault_plan(std::uint64_t seed, double fault_rate);

// The same with the link kinds drawn too (all but kLinkDown, which holds up
// every connection and is placed by the caller), sized by the uploader's
// stall limit `stall_limit`: stalls of 0.1 to 0.5 times the limit (1 to 5 s
// for a limit of 10 s), slow drains of 8 to 32 KiB/s (64 to 256 kbit/s)
// lasting 1.5 to 3 times the limit; heads dripped 2 to 5 bytes, each 0.4 to
// 0.6 times the limit after the last; reads stopped for the limit plus 3 to
// 8 s. With the same seed, a request drawn no fault by the plan above is
// drawn none here either.
FaultPlan random_fault_plan(std::uint64_t seed, double fault_rate, std::chrono::milliseconds stall_limit);

struct FaultRecord {
  std::string operation;  // "block 3", "block list", "GET /path"
  int attempt = 1;
  Fault fault;
  // The server's status when the request reached it, 0 when it did not (the
  // proxy answered or dropped it itself) or its answer never fully arrived.
  int upstream_status = 0;
  // kStopReading: the uploader had reset the connection by the time reading
  // stopped no longer (a cut try must drop what its connection still queues).
  bool reset_by_uploader = false;
  // The whole answer (the server's, or the proxy's own) was sent to the
  // uploader.
  bool answered = false;
  // kSlowDrain: how long the body was read at the drain's rate (a short body
  // ends the drain early).
  std::chrono::milliseconds drained_for{0};
};

class FaultProxy {
 public:
  // Relays to 127.0.0.1:`upstream_port`.
  FaultProxy(int upstream_port, FaultPlan plan);
  // Stops: closes the listener and every connection, wakes every stall,
  // joins all threads.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // Every request so far, in order of arrival.
  std::vector<FaultRecord> records() const;

 private:
  void accept_loop();
  void serve(int client_id);
  // Waits `d`, or until the proxy stops; false if it stopped.
  bool pause(std::chrono::milliseconds d);
  // Waits while a kLinkDown lasts; false if the proxy stopped.
  bool wait_for_link();
  // write_all to the uploader, in pieces, each after the link is up.
  bool send_to_uploader(int fd, std::string_view data);
  void set_reset_by_uploader(std::size_t index);
  void set_answered(std::size_t index);
  void set_drained_for(std::size_t index, std::chrono::milliseconds d);
  // Closes a connection of the registry; with `reset`, with a TCP reset.
  void close_connection(int id, bool reset);
  int fd_of(int id) const;
  std::size_t record(FaultRecord r);
  void set_upstream_status(std::size_t index, int status);

  int upstream_port_;
  FaultPlan plan_;
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point link_down_until_{};
  std::map<int, int> fds_;  // connection id -> open descriptor
  int next_id_ = 0;
  std::map<std::string, int> attempts_;
  std::vector<FaultRecord> records_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace fendrel::test
