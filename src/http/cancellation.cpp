// The cancellation signal (cancellation.h): raised on any thread, callbacks run on the raising one.
#include "http/cancellation.h"

#include <algorithm>
#include <utility>

namespace fendrel::http {

void CancellationSignal::raise() {
  std::lock_guard lock(mutex_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  cv_.notify_all();
  // Callbacks run under the lock so that unsubscribe() returning means the
  // callback is not running and never will: subscribers may then free what
  // the callback touches.
  auto callbacks = std::exchange(callbacks_, {});
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationSignal::wait_for(std::chrono::nanoseconds duration) const {
  // A Retry-After far in the future must not overflow the clock arithmetic
  // inside the wait; a century is as good as forever.
  constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);
  duration = std::min(duration, kForever);
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, duration, [this] { return raised(); });
}

std::uint64_t CancellationSignal::subscribe(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
    if (!raised()) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancellationSignal::unsubscribe(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

Error CancellationSignal::cancelled_error() {
  static const Error kCancelled = Error::message("context canceled");
  return kCancelled;
}

}  // namespace fendrel::http
