// The retry stage's arithmetic: which statuses are retried, how long to wait
// before the next try, and the HTTP dates of Retry-After.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "blobstore/pipeline.h"

namespace fendrel::blobstore {

// True for 408, 429, 500, 502, 503 and 504.
bool is_retriable_status(int status);

// The back-off after failed try `try_number` (1 for the first try):
// (2^n - 1) x retry_delay, times 0.8 + u/2 for `u` in [0, 1), truncated to
// whole nanoseconds and capped at max_retry_delay.
std::chrono::nanoseconds backoff_delay(int try_number, const RetryPolicy& policy, double u);

// The wait a Retry-After value asks for at `now`: a decimal integer above 0
// in seconds, or the time until an RFC 1123 date. Zero when the value is
// neither, not positive, or a date that is not in the future. Not capped.
std::chrono::nanoseconds retry_after_delay(std::string_view value,
                                           std::chrono::system_clock::time_point now);

// Parses an RFC 1123 date such as "Tue, 15 Nov 1994 08:12:31 GMT". A zone
// abbreviation is read as UTC; numeric zones ("+0100") are honoured.
std::optional<std::chrono::system_clock::time_point> parse_rfc1123(std::string_view text);

}  // namespace fendrel::blobstore
