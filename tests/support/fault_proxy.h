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
// for its first). Because the plan sees only the operation and the attempt,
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
  kNone,                // passed through untouched
  kResetBeforeBody,     // the connection is reset once the request head has arrived
  kResetMidBody,        // reset after part of the request body
  kStall,               // no reading or writing for a while, mid-body or before the answer; then passed through
  kTruncatedResponse,   // relayed, but the answer is cut short and the connection closed
  kStatus500,           // the service's 500 InternalError, instead of relaying
  kStatus500RetryAfter, // the same with Retry-After
  kStatus503,           // the service's 503 ServerBusy, instead of relaying
  kStatus503RetryAfter, // the same with Retry-After
  kSlowDrip,            // relayed, the answer sent a few bytes at a time
  kEarly403,            // 403 AuthenticationFailed before the body is read, then the connection is closed
};

// Every kind, kNone first, in the order above.
inline constexpr FaultKind kAllFaultKinds[] = {
    FaultKind::kNone,          FaultKind::kResetBeforeBody,     FaultKind::kResetMidBody,
    FaultKind::kStall,         FaultKind::kTruncatedResponse,   FaultKind::kStatus500,
    FaultKind::kStatus500RetryAfter, FaultKind::kStatus503,     FaultKind::kStatus503RetryAfter,
    FaultKind::kSlowDrip,      FaultKind::kEarly403,
};

// "none", "reset-before-body", "reset-mid-body", "stall", "truncated-response",
// "500", "500-retry-after", "503", "503-retry-after", "slow-drip", "early-403".
std::string_view fault_name(FaultKind kind);

// True for the kinds after which the uploader's try has failed and it must
// try again (or give up): resets, truncation, 500, 503 and the early 403.
bool fails_the_try(FaultKind kind);

// The error code the proxy's early 403 carries.
inline constexpr std::string_view kEarly403ErrorCode = "AuthenticationFailed";

struct Fault {
  FaultKind kind = FaultKind::kNone;
  // Where the fault strikes, as a fraction in [0, 1): of the request body for
  // kResetMidBody and kStall (1 for a stall means after the whole body, before
  // the answer), of the answer's bytes for kTruncatedResponse.
  double at = 0;
  // How long a kStall holds still and a kSlowDrip takes to send the answer.
  std::chrono::milliseconds duration{0};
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

struct FaultRecord {
  std::string operation;  // "block 3", "block list", "GET /path"
  int attempt = 1;
  Fault fault;
  // The server's status when the request reached it, 0 when it did not (the
  // proxy answered or dropped it itself) or its answer never fully arrived.
  int upstream_status = 0;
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
  std::map<int, int> fds_;  // connection id -> open descriptor
  int next_id_ = 0;
  std::map<std::string, int> attempts_;
  std::vector<FaultRecord> records_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace fendrel::test
