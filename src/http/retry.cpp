// The retry arithmetic (retry.h); any thread.
#include "http/retry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "http/http_date.h"
#include "http/transport_error.h"

namespace fendrel::http {
namespace {

using std::chrono::nanoseconds;

}  // namespace

bool is_retriable_status(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

bool is_retriable_failure(const Error& error) {
  // Retrying rejected proxy credentials repeats a failed login, and a few
  // of those lock the user's directory account on many corporate proxies:
  // so, against the plain rule that every transport failure is retried,
  // such a failure ends the operation after its one try.
  const auto* transport = error.find<TransportError>();
  return transport == nullptr || transport->retriable();
}

nanoseconds backoff_delay(int try_number, const RetryPolicy& policy, double u) {
  const double base_seconds = static_cast<double>((std::int64_t{1} << try_number) - 1) *
                              std::chrono::duration<double>(policy.retry_delay).count();
  const double ns = base_seconds * (u / 2 + 0.8) * 1e9;
  nanoseconds delay = ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                          ? nanoseconds::max()
                          : nanoseconds(static_cast<std::int64_t>(ns));
  return delay > policy.max_retry_delay ? policy.max_retry_delay : delay;
}

namespace {

nanoseconds uncapped_retry_after_delay(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return nanoseconds::zero();
  // A decimal integer with an optional sign; a huge value saturates.
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) return negative ? nanoseconds::zero() : nanoseconds::max();
    if (!negative && seconds > 0) {
      constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      return seconds > kMaxSeconds ? nanoseconds::max() : nanoseconds(std::chrono::seconds(seconds));
    }
  }
  // Compared before subtracting: a saturated date minus now could overflow.
  if (auto when = parse_rfc1123(value, kRfc1123Tolerant); when && *when > now) {
    return std::chrono::duration_cast<nanoseconds>(*when - now);
  }
  return nanoseconds::zero();
}

}  // namespace

nanoseconds retry_after_delay(std::string_view value, std::chrono::system_clock::time_point now) {
  return std::min<nanoseconds>(uncapped_retry_after_delay(value, now), kLongestRetryAfter);
}

}  // namespace fendrel::http
