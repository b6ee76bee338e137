// The driver: one libcurl multi handle and the one thread that runs it.
//
// Every request of the transport goes through this multi handle, so its
// connection cache is the one pool shared by all requests (and its share
// handle the one cache of TLS sessions). A caller's thread hands in a
// transfer whose easy handle is set up and waits; the driver thread adds
// it, drives it with every other transfer in flight, keeps its time limits
// (watchdogs.h) and hands it back when it ends. Every libcurl call on the
// multi handle, and every callback of a transfer in flight, runs on the
// driver thread, but curl_multi_wakeup, which libcurl lets any thread call:
// with it a new transfer or a cancellation reaches the driver at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "http/cancellation.h"
#include "http/curl/connection_sockets.h"
#include "http/curl/transfer.h"
#include "http/curl/watchdogs.h"

namespace fendrel::http::curl {

class TransferDriver {
 public:
  // Starts the driver thread. `stall_limit` is TransportOptions::stall_limit.
  // A thread that cannot start is no exception: started() tells it.
  explicit TransferDriver(std::chrono::milliseconds stall_limit);
  // Ends the transfers still in flight and stops the thread.
  ~TransferDriver();
  TransferDriver(const TransferDriver&) = delete;
  TransferDriver& operator=(const TransferDriver&) = delete;

  // On the caller's thread: runs `t` to its end. Returns once the driver has
  // handed it back (t.done): with libcurl's result, or with the cause it was
  // given up for (a time limit, "context canceled" when `cancel` was raised).
  void run(Transfer& t, const CancellationSignal* cancel);

  // Whether the driver thread runs. Error: "starting the HTTP client:
  // Resource temporarily unavailable" (the system's words); every run() then
  // ends its transfer at once with that text as the cause.
  Status started() const;

  // For the setup of a transfer's easy handle (transfer_setup.h): the TLS
  // session share, the registry of libcurl's sockets, and the slot of the
  // transfer whose connection is read as it closes (early_answer.h).
  CURLSH* share() const { return share_; }
  ConnectionSockets* sockets() { return &sockets_; }
  Transfer** close_reader() { return &close_reader_; }

 private:
  void drive();
  void complete(Transfer* t, CURLcode result, std::optional<Error> abort_cause);
  void finish_active(Transfer* t, CURLcode result, std::optional<Error> abort_cause);
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock_share(CURL*, curl_lock_data data, void* user);

  static constexpr std::size_t kLockSlots = 8;

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> share_locks_;

  std::mutex mutex_;
  std::vector<Transfer*> pending_;
  bool stopping_ = false;
  std::vector<Transfer*> active_;     // driver thread only
  Transfer* close_reader_ = nullptr;  // driver thread only: see early_answer.h
  ConnectionSockets sockets_;         // driver thread only
  const Watchdogs watchdogs_;
  std::optional<Error> start_failure_;
  std::thread thread_;
};

}  // namespace fendrel::http::curl
