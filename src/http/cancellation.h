// A one-shot cancellation signal shared by the requests of one operation.
// Any thread may raise it; its callbacks run on the thread that raises it
// (the transport's wakes its driver thread), its waiters on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/error.h"

namespace fendrel::http {

class CancellationSignal {
 public:
  CancellationSignal() = default;
  CancellationSignal(const CancellationSignal&) = delete;
  CancellationSignal& operator=(const CancellationSignal&) = delete;

  // Raises the signal (once; later calls do nothing), wakes every waiter and
  // runs every registered callback.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Waits for `duration` or until the signal is raised; true when raised.
  bool wait_for(std::chrono::nanoseconds duration) const;

  // Runs `callback` when the signal is raised (at once, on this thread, if it
  // already is). Returns an id for unsubscribe(). Callbacks must be quick and
  // must not call back into the signal.
  std::uint64_t subscribe(std::function<void()> callback) const;
  void unsubscribe(std::uint64_t id) const;

  // The error of an operation cut short by the signal: "context canceled".
  static Error cancelled_error();

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  mutable std::uint64_t next_id_ = 1;
};

}  // namespace fendrel::http
