// The request pipeline's stages (pipeline.h), on the thread that sends.
#include "blobstore/pipeline.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "blobstore/diagnostic_log.h"
#include "blobstore/redaction_policy.h"
#include "blobstore/stack_trace.h"
#include "build_config.h"
#include "common/quote.h"
#include "common/write_all.h"
#include "http/redaction.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogVariable = "FENDRELUPLOAD_LOG";

// The C++ toolchain that built the program stands for the runtime.
std::string runtime_token() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first or it would report itself as gcc.
  return fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

std::string identification_value() {
  return fmt::format("fendrelupload-blob/v{} ({}; linux)", fendrel::build::kVersion, runtime_token());
}

// Accepts tab, printable ASCII and bytes from 0x80 up; refuses other control characters, including
// CR and LF, which would end the header line early. The cast to unsigned keeps bytes such as 0xE9
// from counting as negative, and so as below 0x20, where char is signed.
bool is_valid_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Stops at the first bad field, testing a field's name before its values. A value's error
// therefore quotes only the value, its name being a proven token by then.
Status validate_headers(const http::Headers& headers) {
  for (const auto& field : headers.fields()) {
    if (!http::is_token(field.name)) {
      return fail(Error::message(fmt::format("invalid header field name {}", quote(field.name))));
    }
    for (const auto& value : field.values) {
      if (!is_valid_header_value(value)) {
        return fail(Error::message(fmt::format("invalid header field value {} for key {}", quote(value), field.name)));
      }
    }
  }
  return {};
}

// The diagnostic log's default sink. A line that cannot be written is
// dropped: the log must never fail the request it describes.
void write_stderr(std::string_view line) { (void)write_all(STDERR_FILENO, line, "/dev/stderr"); }

double jitter() {
  // One generator per thread, seeded on its first use, lets block workers draw at the same time
  // without a lock. The result lies in [0, 1).
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// What the diagnostic log stage keeps across the tries of one operation.
struct OperationLogState {
  int try_count = 0;
  // Empty until the first try begins, then left alone, so that OpTime spans all tries and the
  // waits between them.
  std::optional<Clock::time_point> start;
};

// Concurrent sends share one object without a lock because the fields are set in the constructor
// and only read afterwards; what changes during an operation lives in the OperationLogState on
// retry's stack. The sink and wait functions are called from the sending threads, so replacements
// must bear concurrent calls.
class StagedPipeline final : public Pipeline {
 public:
  explicit StagedPipeline(PipelineOptions options)
      : retry_(options.retry),
        transport_(options.transport ? std::move(options.transport)
                                     : http::make_curl_transport({.redaction = redaction_policy()})),
        log_enabled_(options.log_enabled.value_or(log_switch_from_environment())),
        sink_(options.log_sink ? std::move(options.log_sink) : write_stderr),
        wait_(std::move(options.wait)),
        identification_(identification_value()) {}

  Expected<http::Response> send(http::Request& request) const override {
    // Checked before anything is logged or sent. This also covers a caller's own User-Agent, which
    // identify then builds into the final value.
    if (auto ok = validate_headers(request.headers); !ok) return fail(ok.error());
    // Done once per operation, outside the retry loop; inside it, each try would put the
    // identification in front of the value once more.
    identify(request);
    return retry(request);
  }

 private:
  static bool log_switch_from_environment() {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. Only
    // the exact value "all" turns the log on; "ALL" or "1" leaves it off.
    const char* value = std::getenv(std::string(kLogVariable).c_str());
    return value != nullptr && std::string_view(value) == "all";
  }

  // Messages are formatted only when the log is on.
  template <class MakeMessage>
  void log(std::string_view event, MakeMessage&& make_message) const {
    if (!log_enabled_) return;
    sink_(format_log_line(event, make_message(), std::chrono::system_clock::now()));
  }

  void identify(http::Request& request) const {
    std::string value = identification_;
    // The program's identification comes first and the caller's value follows after a space. The
    // new string is complete before set replaces the stored value that existing points into.
    if (auto existing = request.headers.get("User-Agent")) {
      value += " ";
      value += *existing;
    }
    request.headers.set("User-Agent", std::move(value));
  }

  bool wait(std::chrono::nanoseconds delay, const http::CancellationSignal* cancel) const {
    if (wait_) return wait_(delay, cancel);
    if (cancel == nullptr) {
      // Nothing raises this signal, so without a caller's signal the wait lasts its full delay.
      static const http::CancellationSignal kNever;
      return kNever.wait_for(delay);
    }
    return cancel->wait_for(delay);
  }

  // Runs tries until one gives a final answer, the signal is raised or the tries run out. A
  // response with a retriable status is still a response: when tries run out, the last one goes
  // back to the caller as it is, not turned into an error.
  Expected<http::Response> retry(http::Request& request) const {
    const http::CancellationSignal* cancel = request.cancel;
    OperationLogState op;
    for (int try_number = 1;; ++try_number) {
      log("Retry", [&] {
        return fmt::format("\n=====> Try={} {} {}", try_number, request.method,
                           http::sanitize_url(http::write_url(request.url), redaction_policy()));
      });
      // The body is a borrowed buffer that every try sends from its first
      // byte.
      Expected<http::Response> result = log_try(request, op);
      log("Retry", [&] {
        return result ? fmt::format("response {}", result->status) : fmt::format("error {}", result.error().text());
      });

      // Tested before the signal, so a response that needs no retry is returned even if
      // cancellation came while it was arriving.
      if (result && !http::is_retriable_status(result->status)) return result;
      if (!result && !http::is_retriable_failure(result.error())) {
        log("Retry", [] { return std::string("not retried: another try cannot succeed"); });
        return result;
      }
      // Comes before the count of tries, so a cancelled operation reports the cancellation and not
      // the last failure.
      if (cancel != nullptr && cancel->raised()) {
        log("Retry", [] { return fmt::format("abort due to {}", http::CancellationSignal::cancelled_error().text()); });
        return fail(http::CancellationSignal::cancelled_error());
      }
      // max_retries does not count the first try: with 3, tries 1 to 4 are sent and the loop ends
      // here after the fourth.
      if (try_number == retry_.max_retries + 1) {
        log("Retry", [&] { return fmt::format("MaxRetries {} exceeded", retry_.max_retries); });
        return result;
      }

      std::chrono::nanoseconds delay{0};
      if (result) {
        if (auto after = result->headers.get("Retry-After")) {
          // The current time is passed along because Retry-After may hold a date instead of a
          // number of seconds.
          delay = http::retry_after_delay(*after, std::chrono::system_clock::now());
        }
      }
      // Zero stands for no usable delay: no response, no header, or a header that yields nothing
      // positive. A positive server delay is used as given, without jitter.
      if (delay <= std::chrono::nanoseconds::zero()) delay = http::backoff_delay(try_number, retry_, jitter());

      log("Retry", [&] { return fmt::format("End Try #{}, Delay={}", try_number, format_duration(delay)); });
      if (wait(delay, cancel)) {
        log("Retry", [] { return fmt::format("abort due to {}", http::CancellationSignal::cancelled_error().text()); });
        return fail(http::CancellationSignal::cancelled_error());
      }
    }
  }

  Expected<http::Response> log_try(http::Request& request, OperationLogState& op) const {
    if (!op.start) op.start = Clock::now();
    const int try_count = ++op.try_count;
    log("Request", [&] {
      return fmt::format("==> OUTGOING REQUEST (Try={})\n", try_count) + format_exchange(request, nullptr, nullptr);
    });
    // Guarded separately so that the transport is not asked for its route when the log is off.
    if (log_enabled_) {
      if (std::optional<std::string> route = transport_->route_of(request.url)) log("Proxy", [&] { return *route; });
    }

    // The try's own duration leaves out the time spent logging it.
    const Clock::time_point try_start = Clock::now();
    Expected<http::Response> result = download(request);

    log("Response", [&] {
      const Clock::time_point end = Clock::now();
      // If try 1 takes 2 s, the wait 1 s and try 2 takes 3 s, the second line shows 3 s for the
      // try and about 6 s for OpTime.
      std::string message = fmt::format("==> REQUEST/RESPONSE (Try={}/{}, OpTime={}) -- ", try_count,
                                        format_duration(end - try_start), format_duration(end - *op.start));
      message += result ? "RESPONSE RECEIVED\n" : "REQUEST ERROR\n";
      message += format_exchange(request, result ? &*result : nullptr, result ? nullptr : &result.error());
      if (!result) message += stack_trace(32);
      return message;
    });
    return result;
  }

  // The transport hands back responses with their body already read into
  // memory (at most its first MiB); a failure while reading it arrives as the
  // read error itself and is retried like a transport failure.
  Expected<http::Response> download(http::Request& request) const { return transport_->round_trip(request); }

  http::RetryPolicy retry_;
  std::shared_ptr<http::Transport> transport_;
  bool log_enabled_;
  std::function<void(std::string_view)> sink_;
  std::function<bool(std::chrono::nanoseconds, const http::CancellationSignal*)> wait_;
  std::string identification_;
};

}  // namespace

std::shared_ptr<const Pipeline> Pipeline::create(PipelineOptions options) {
  return std::make_shared<StagedPipeline>(std::move(options));
}

}  // namespace fendrel::blobstore
