// A fixed set of threads that run the jobs handed to them: each job on the
// first thread free, in the order the jobs were handed over. The staged
// upload's block workers: the main thread hands each block over as a job and
// waits for them all before it commits the block list. Any thread may hand
// jobs over; a job runs on a thread of the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace fendrel::blobstore {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Drops the jobs not yet begun, waits for those running and joins the
  // threads: no job of the pool runs once it is destroyed.
  ~WorkerPool();

  // Starts `count` threads. Fails with the system's reason when a thread
  // cannot be started; the threads already started stay, until destruction.
  Status start(std::size_t count);

  // Queues `job` for the next thread free; never waits.
  void submit(Job job);

  // Waits until every job handed over has ended.
  void wait_idle();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t outstanding_ = 0;  // jobs queued or running
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fendrel::blobstore
