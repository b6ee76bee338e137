// The worker pool (worker_pool.h): its threads, the queue they share.
#include "blobstore/worker_pool.h"

#include <system_error>
#include <utility>

namespace fendrel::blobstore {

// Runs jobs from one shared queue on threads that last until destruction. submit raises
// outstanding_, a worker lowers it after its job returns, and wait_idle sleeps until it is zero.
// The destructor drops queued jobs but waits for running ones.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  job_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

Status WorkerPool::start(std::size_t count) {
  try {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // Threads started before the failure stay in threads_, for the destructor to join.
    return fail(Error::message(e.what()));
  }
  return {};
}

void WorkerPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    ++outstanding_;
    jobs_.push_back(std::move(job));
  }
  job_ready_.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0; });
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so that other workers can take jobs meanwhile.
    job();
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      idle = --outstanding_ == 0;
    }
    if (idle) idle_.notify_all();
  }
}

}  // namespace fendrel::blobstore
