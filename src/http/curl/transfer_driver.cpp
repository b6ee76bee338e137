// The driver (transfer_driver.h): run() on the caller's thread, everything else on the driver thread.
#include "http/curl/transfer_driver.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace fendrel::http::curl {
namespace {

constexpr long kMaxCachedConnections = 100;
// How often the driver looks at cancellations and time limits while
// transfers are running (a cancellation also wakes it at once).
constexpr int kDriverTickMs = 100;

}  // namespace

TransferDriver::TransferDriver(std::chrono::milliseconds stall_limit) : watchdogs_(stall_limit, sockets_) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &TransferDriver::lock_share);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &TransferDriver::unlock_share);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  // Under a limit of processes (RLIMIT_NPROC, a container's pids.max) the
  // thread may not start: std::thread then throws, which must not end the
  // process. The failure is kept and told by started() and by every run().
  try {
    thread_ = std::thread([this] { drive(); });
  } catch (const std::system_error& e) {
    start_failure_ = Error::message(fmt::format("starting the HTTP client: {}", e.what()));
  }
}

TransferDriver::~TransferDriver() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

Status TransferDriver::started() const {
  if (start_failure_) return fail(*start_failure_);
  return {};
}

void TransferDriver::run(Transfer& t, const CancellationSignal* cancel) {
  if (start_failure_) {
    t.abort_cause = start_failure_;
    t.done = true;
    return;
  }
  std::uint64_t subscription = 0;
  if (cancel != nullptr) {
    // Runs on the thread that raises the signal.
    subscription = cancel->subscribe([this, &t] {
      t.cancelled.store(true, std::memory_order_release);
      curl_multi_wakeup(multi_);
    });
  }
  {
    std::unique_lock lock(mutex_);
    pending_.push_back(&t);
    curl_multi_wakeup(multi_);
    t.finished.wait(lock, [&] { return t.done; });
  }
  if (cancel != nullptr) cancel->unsubscribe(subscription);
}

void TransferDriver::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TransferDriver*>(user)->share_locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
}

void TransferDriver::unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<TransferDriver*>(user)->share_locks_[static_cast<std::size_t>(data) % kLockSlots].unlock();
}

// Driver thread: ends `t` (already removed from the multi handle).
void TransferDriver::complete(Transfer* t, CURLcode result, std::optional<Error> abort_cause) {
  std::lock_guard lock(mutex_);
  t->result = result;
  if (abort_cause) t->abort_cause = std::move(abort_cause);
  t->done = true;
  t->finished.notify_one();
}

// Driver thread: takes `t` out of the multi handle and ends it.
void TransferDriver::finish_active(Transfer* t, CURLcode result, std::optional<Error> abort_cause) {
  if (abort_cause) sockets_.reset_connection(t, active_);
  curl_multi_remove_handle(multi_, t->easy);
  if (close_reader_ == t) close_reader_ = nullptr;
  active_.erase(std::find(active_.begin(), active_.end(), t));
  complete(t, result, std::move(abort_cause));
}

// The driver thread's loop.
void TransferDriver::drive() {
  for (;;) {
    std::vector<Transfer*> incoming;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(pending_);
      if (stopping_ && incoming.empty() && active_.empty()) break;
    }
    for (Transfer* t : incoming) {
      if (t->cancelled.load(std::memory_order_acquire)) {
        complete(t, CURLE_OK, CancellationSignal::cancelled_error());
        continue;
      }
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        complete(t, CURLE_OK, Error::message("cannot start the request"));
        continue;
      }
      t->added_at = Clock::now();
      active_.push_back(t);
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
      finish_active(static_cast<Transfer*>(user), msg->data.result, std::nullopt);
    }

    const Clock::time_point now = Clock::now();
    for (Transfer* t : std::vector<Transfer*>(active_)) {
      if (t->cancelled.load(std::memory_order_acquire)) {
        finish_active(t, CURLE_OK, CancellationSignal::cancelled_error());
      } else if (std::optional<Error> overrun = watchdogs_.overrun(t, now)) {
        finish_active(t, CURLE_OK, std::move(*overrun));
      }
    }

    curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 60'000 : kDriverTickMs, nullptr);
  }
}

}  // namespace fendrel::http::curl
