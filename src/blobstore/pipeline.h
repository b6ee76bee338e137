// The request pipeline: every request of a run passes the same chain of
// stages (identification, retry, diagnostic log, body download) and ends in
// the HTTP client's transport (http/transport.h). One pipeline serves the
// whole run; send() runs on the thread that sends, concurrently from every
// block worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/cancellation.h"
#include "http/message.h"
#include "http/retry.h"
#include "http/transport.h"

namespace fendrel::blobstore {

// How a pipeline is built. The defaults are the program's; tests replace the
// transport, shorten the delays or capture the diagnostic log.
struct PipelineOptions {
  http::RetryPolicy retry;
  // Null: make_curl_transport().
  std::shared_ptr<http::Transport> transport;
  // Whether the diagnostic log is on. Null: read once from the environment
  // (FENDRELUPLOAD_LOG=all).
  std::optional<bool> log_enabled;
  // Where diagnostic lines go, one call per whole line ("[time] Event: msg\n").
  // Null: standard error, one write per line.
  std::function<void(std::string_view)> log_sink;
  // How the retry stage waits between tries: returns true when `cancel` (may
  // be null) was raised first. Null: a real wait, cut short by the signal.
  // Tests record the delays instead of sleeping through them.
  std::function<bool(std::chrono::nanoseconds, const http::CancellationSignal* cancel)> wait;
};

class Pipeline {
 public:
  // Builds the pipeline. Never fails: problems with the environment surface
  // when a request is sent.
  static std::shared_ptr<const Pipeline> create(PipelineOptions options = {});

  virtual ~Pipeline() = default;

  // Validates the headers, then runs the stages. Returns the final response
  // (any status: judging it is the caller's business) or an error.
  virtual Expected<http::Response> send(http::Request& request) const = 0;
};

}  // namespace fendrel::blobstore
