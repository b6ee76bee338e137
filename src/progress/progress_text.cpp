#include "progress/progress_text.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace fendrel {
namespace {

constexpr int kBarCells = 28;
constexpr std::array<const char*, 6> kUnits = {"B", "KB", "MB", "GB", "TB", "PB"};

}  // namespace

std::string byte_count_text(std::int64_t count) {
  auto value = static_cast<double>(count);
  std::size_t unit = 0;
  // The table ends at PB: from 10^18 bytes on the value stays in PB and
  // reaches 1000 or more, which "%.3g" writes in exponent form.
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  // printf's %g rather than fmt's: the two differ in when they switch to
  // exponent form, and the line follows printf ("1e+03 KB").
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g %s", value, kUnits[unit]);
  return buf;
}

std::string duration_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::int64_t round_remaining(std::int64_t seconds) {
  // Quotient and remainder rather than (seconds + half) / step: no overflow
  // for any input.
  auto nearest = [seconds](std::int64_t step) {
    std::int64_t q = seconds / step;
    if (seconds % step >= step / 2) ++q;
    return q * step;
  };
  if (seconds > 3600) return nearest(300);
  if (seconds > 60) return nearest(60);
  return seconds;
}

std::string progress_text(std::int64_t count, std::int64_t total, std::chrono::nanoseconds elapsed) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  if (elapsed.count() <= 0) return {};
  const double secs = static_cast<double>(elapsed.count() / nanoseconds(seconds(1)).count()) +
                      static_cast<double>(elapsed.count() % nanoseconds(seconds(1)).count()) / 1e9;
  const double rate = static_cast<double>(count) / secs;
  if (!(rate > 0)) return {};

  // A count at or above the total (the file grew after its size was taken,
  // or the total is 0) shows as finished: a full bar and nothing remaining,
  // never a negative number of cells or seconds.
  std::int64_t remaining = 0;
  int cells = kBarCells;
  if (count < total) {
    // The estimate is bounded by what a signed 64-bit nanosecond count holds;
    // beyond that (a tiny count after a long time of a huge file) it is
    // clamped there instead of overflowing the conversion.
    const double estimate = static_cast<double>(total - count) / rate;
    remaining = estimate < static_cast<double>(kMaxRemainingSeconds) ? static_cast<std::int64_t>(estimate)
                                                                     : kMaxRemainingSeconds;
    const double filled = static_cast<double>(count) / static_cast<double>(total) * kBarCells;
    cells = filled < kBarCells ? static_cast<int>(filled) : kBarCells;
  }
  remaining = round_remaining(remaining);

  std::string bar = "[";
  bar.append(static_cast<std::size_t>(cells), '=');
  bar.append(static_cast<std::size_t>(kBarCells - cells), ' ');
  bar += ']';
  return fmt::format("{} {}/{} (~{} remaining)", bar, byte_count_text(count), byte_count_text(total),
                     duration_text(remaining));
}

}  // namespace fendrel
