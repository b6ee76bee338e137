// The arithmetic of a retry stage: which statuses are retried, and how long
// to wait before the next try. The stage itself is the caller's (the
// request pipeline of the library built on this one). Plain functions, used
// on any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace fendrel::http {

// How often and after how long a retry stage tries again.
struct RetryPolicy {
  int max_retries = 3;  // so at most 4 tries
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(4);
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(120);
};

// The longest wait a Retry-After header can ask for. Honoured as sent, one
// answer naming a huge number of seconds or a date centuries ahead would
// stall the upload for good; ten minutes is already far beyond any wait the
// service asks for in practice, so a longer value is cut to it.
inline constexpr std::chrono::seconds kLongestRetryAfter{600};

// True for 408, 429, 500, 502, 503 and 504.
bool is_retriable_status(int status);

// Whether a failed try (not a response) is tried again: every transport
// failure is, except one the transport marks as never worth it (a proxy
// that refused the credentials).
bool is_retriable_failure(const Error& error);

// The back-off after failed try `try_number` (1 for the first try):
// (2^n - 1) x retry_delay, times 0.8 + u/2 for `u` in [0, 1), truncated to
// whole nanoseconds and capped at max_retry_delay.
std::chrono::nanoseconds backoff_delay(int try_number, const RetryPolicy& policy, double u);

// The wait a Retry-After value asks for at `now`: a decimal integer above 0
// in seconds, or the time until an RFC 1123 date (parse_rfc1123() of
// http_date.h, kRfc1123Tolerant), cut to kLongestRetryAfter.
// Zero when the value is neither, not positive, or a date that is not in the
// future.
std::chrono::nanoseconds retry_after_delay(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace fendrel::http
