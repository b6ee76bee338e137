/*
 * Checks three text functions against tables of exact strings: byte counts, durations and the
 * progress line that combines them with a bar. The first two tables settle how numbers are worded,
 * and the progress table builds on that wording. Each progress row supplies bytes read, total
 * bytes and elapsed time, from which the time left is estimated. Rows share no state, and a
 * mismatch doesn't stop the rows after it.
 */
#include "progress/progress_text.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace fendrel {
namespace {

using namespace std::chrono_literals;

// Needs filled within 0 to 28: outside it, one of the casts wraps to a huge size and the string
// constructor throws.
std::string bar(int filled) {
  return "[" + std::string(static_cast<std::size_t>(filled), '=') +
         std::string(static_cast<std::size_t>(28 - filled), ' ') + "]";
}

struct ByteCase {
  std::int64_t count;
  const char* expected;
};

// Units step by 1000, not 1024, hence 1,048,576 gives 1.05 MB. PB is the largest unit, so 10^18
// stays 1e+03 PB.
TEST(ByteCountTextTest, ThreeSignificantDigitsWithUnit) {
  const ByteCase cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1125, "1.12 KB"},  // an exact half goes to the even digit
      {1536, "1.54 KB"},
      {999'999, "1e+03 KB"},  // the unit is chosen before rounding
      {1'000'000, "1 MB"},
      {1'048'576, "1.05 MB"},
      {10'485'760, "10.5 MB"},
      {123'456'789'012, "123 GB"},
      {1'000'000'000'000, "1 TB"},
      {1'000'000'000'000'000, "1 PB"},
      {999'999'999'999'999'999, "1e+03 PB"},
      {1'000'000'000'000'000'000, "1e+03 PB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22e+03 PB"},
  };
  for (const ByteCase& c : cases) EXPECT_EQ(byte_count_text(c.count), c.expected) << c.count;
}

struct DurationCase {
  std::int64_t seconds;
  const char* expected;
};

// Hours are the largest unit, so 360,000 s is 100h. Once a larger unit appears, the smaller ones
// stay even at zero.
TEST(DurationTextTest, HoursMinutesSecondsWithoutLeadingZeros) {
  const DurationCase cases[] = {
      {0, "0s"},        {42, "42s"},      {59, "59s"},      {60, "1m0s"},     {120, "2m0s"},         {3540, "59m0s"},
      {3599, "59m59s"}, {3600, "1h0m0s"}, {3661, "1h1m1s"}, {3900, "1h5m0s"}, {360'000, "100h0m0s"},
  };
  for (const DurationCase& c : cases) EXPECT_EQ(duration_text(c.seconds), c.expected) << c.seconds;
}

struct TextCase {
  const char* name;
  std::int64_t count;
  std::int64_t total;
  std::chrono::nanoseconds elapsed;
  // An owning string, because bar() builds its text at run time and a pointer into that temporary
  // would dangle.
  std::string expected;
};

// With one byte read after one second the rate is 1 B/s, so a total of R + 1
// leaves an estimate of exactly R seconds.
TextCase remaining_case(const char* name, std::int64_t estimate, const char* total_text, const char* shown) {
  // The empty bar holds only for an estimate of 28 or more: at 27 the total is 28 and one cell
  // fills.
  return {name, 1, estimate + 1, 1s, bar(0) + " 1 B/" + total_text + " (~" + shown + " remaining)"};
}

// Bar cells truncate: 99 of 100 gives 27.72, so 27. Estimates under a minute drop fractions, those
// from 60 s round to the minute, and those from an hour to five minutes, halves going up: 3750 s
// lies midway between 3600 and 3900. The clamped estimate, about 9,223,372,036 s, rounds to
// 9,223,371,900 s, which is 2562047h45m.
TEST(ProgressTextTest, BarCountsAndEstimate) {
  const TextCase cases[] = {
      {"worked example", 1'048'576, 10'485'760, 500ms, bar(2) + " 1.05 MB/10.5 MB (~4s remaining)"},
      {"end of file", 10'485'760, 10'485'760, 3s, bar(28) + " 10.5 MB/10.5 MB (~0s remaining)"},
      {"half", 50, 100, 1s, bar(14) + " 50 B/100 B (~1s remaining)"},
      {"just under full", 99, 100, 99s, bar(27) + " 99 B/100 B (~1s remaining)"},
      {"fraction of a second truncated", 2, 5, 1s, bar(11) + " 2 B/5 B (~1s remaining)"},
      {"nothing read yet", 0, 100, 5s, ""},
      {"no time elapsed", 10, 100, 0ns, ""},
      {"empty file", 0, 0, 1s, ""},
      remaining_case("42 s", 42, "43 B", "42s"),
      remaining_case("60 s not rounded", 60, "61 B", "1m0s"),
      remaining_case("61 s", 61, "62 B", "1m0s"),
      remaining_case("89 s", 89, "90 B", "1m0s"),
      remaining_case("90 s rounds up", 90, "91 B", "2m0s"),
      remaining_case("3599 s", 3599, "3.6 KB", "1h0m0s"),
      remaining_case("3600 s", 3600, "3.6 KB", "1h0m0s"),
      remaining_case("3601 s", 3601, "3.6 KB", "1h0m0s"),
      remaining_case("3749 s", 3749, "3.75 KB", "1h0m0s"),
      remaining_case("3750 s rounds up", 3750, "3.75 KB", "1h5m0s"),
      // The file grew after its size was taken: finished, not negative.
      {"count above total", 150, 100, 1s, bar(28) + " 150 B/100 B (~0s remaining)"},
      {"grown from empty", 5, 0, 1s, bar(28) + " 5 B/0 B (~0s remaining)"},
      // An estimate beyond 64-bit nanoseconds is clamped (then rounded).
      {"estimate beyond range", 1, std::numeric_limits<std::int64_t>::max(), 1000s,
       bar(0) + " 1 B/9.22e+03 PB (~2562047h45m0s remaining)"},
      {"beyond range at the rate's limit", 1, std::numeric_limits<std::int64_t>::max(), std::chrono::nanoseconds::max(),
       bar(0) + " 1 B/9.22e+03 PB (~2562047h45m0s remaining)"},
      {"huge count in a nanosecond", std::numeric_limits<std::int64_t>::max() - 1,
       std::numeric_limits<std::int64_t>::max(), 1ns, bar(28) + " 9.22e+03 PB/9.22e+03 PB (~0s remaining)"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(progress_text(c.count, c.total, c.elapsed), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace fendrel
