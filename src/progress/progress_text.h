// The text of the progress line: a bar, the bytes read against the total and
// an estimate of the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fendrel {

// `count` with three significant digits and a unit of B, KB, MB, GB, TB or
// PB (factor 1000), printf "%.3g %s": 0 -> "0 B", 1536 -> "1.54 KB",
// 999999 -> "1e+03 KB". Counts of 10^18 and more stay in PB and show in
// exponent form ("1e+03 PB").
std::string byte_count_text(std::int64_t count);

// A whole number of seconds as hours, minutes and seconds without leading
// zeros: "0s", "42s", "1m0s", "1h5m0s". Negative values count as 0.
std::string duration_text(std::int64_t seconds);

// The remaining time as shown: above an hour rounded to the nearest five
// minutes, above a minute to the nearest minute, halves up (90 -> 120,
// 3750 -> 3900); a minute or less unchanged.
std::int64_t round_remaining(std::int64_t seconds);

// The longest remaining time shown, in seconds: that of a signed 64-bit
// count of nanoseconds (about 292 years). Larger estimates are clamped to it.
inline constexpr std::int64_t kMaxRemainingSeconds = INT64_MAX / 1'000'000'000;

// The line for `count` of `total` bytes read after `elapsed`:
// "[===   ...] 1.05 MB/10.5 MB (~4s remaining)", the bar 28 cells wide.
// Empty while nothing can be estimated (elapsed or count zero or negative).
// A count above the total (the file grew) shows a full bar and 0s remaining.
std::string progress_text(std::int64_t count, std::int64_t total, std::chrono::nanoseconds elapsed);

}  // namespace fendrel
