// The retry arithmetic (retry.h); any thread.
#include "http/retry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "http/transport_error.h"
#include "http/text_scan.h"

namespace fendrel::http {
namespace {

using std::chrono::nanoseconds;

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool is_retriable_status(int status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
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
  const double base_seconds =
      static_cast<double>((std::int64_t{1} << try_number) - 1) *
      std::chrono::duration<double>(policy.retry_delay).count();
  const double ns = base_seconds * (u / 2 + 0.8) * 1e9;
  nanoseconds delay = ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                          ? nanoseconds::max()
                          : nanoseconds(static_cast<std::int64_t>(ns));
  return delay > policy.max_retry_delay ? policy.max_retry_delay : delay;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc1123(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::size_t pos = 0;
  if (s.size() < 3) return std::nullopt;
  bool day_ok = false;
  for (auto d : kDays) day_ok = day_ok || equals_ignore_case(s.substr(0, 3), d);
  if (!day_ok) return std::nullopt;
  pos = 3;
  if (!expect(s, pos, ", ")) return std::nullopt;
  auto day = read_number(s, pos, 2, true);
  if (!day || !expect(s, pos, " ")) return std::nullopt;
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (pos + 3 <= s.size() && equals_ignore_case(s.substr(pos, 3), kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  pos += 3;
  if (!expect(s, pos, " ")) return std::nullopt;
  auto year = read_number(s, pos, 4, true);
  if (!year || !expect(s, pos, " ")) return std::nullopt;
  auto hour = read_number(s, pos, 2, false);
  if (!hour || !expect(s, pos, ":")) return std::nullopt;
  auto minute = read_number(s, pos, 2, true);
  if (!minute || !expect(s, pos, ":")) return std::nullopt;
  auto second = read_number(s, pos, 2, true);
  if (!second || !expect(s, pos, " ")) return std::nullopt;

  static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max_day = kMonthDays[month - 1] + (month == 2 && is_leap(*year) ? 1 : 0);
  if (*day < 1 || *day > max_day || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::string_view zone = s.substr(pos);
  std::int64_t offset_seconds = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    std::size_t zpos = 1;
    auto hh = read_number(zone, zpos, 2, true);
    auto mm = read_number(zone, zpos, 2, true);
    if (!hh || !mm) return std::nullopt;
    offset_seconds = (*hh * 3600 + *mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    // A zone abbreviation: three to five upper-case letters. Only GMT and UTC
    // occur in HTTP; an unknown one counts as UTC.
    if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
    for (char c : zone) {
      if (c < 'A' || c > 'Z') return std::nullopt;
    }
  }
  std::int64_t secs = days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day)) * 86400 +
                      *hour * 3600 + *minute * 60 + *second - offset_seconds;
  // The clock's nanoseconds reach only the years 1677 to 2262; a date beyond
  // them saturates instead of overflowing.
  using std::chrono::system_clock;
  if (secs >= std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max()).time_since_epoch().count()) {
    return system_clock::time_point::max();
  }
  if (secs <= std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min()).time_since_epoch().count()) {
    return system_clock::time_point::min();
  }
  return system_clock::time_point(std::chrono::seconds(secs));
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
  if (auto when = parse_rfc1123(value); when && *when > now) {
    return std::chrono::duration_cast<nanoseconds>(*when - now);
  }
  return nanoseconds::zero();
}

}  // namespace

nanoseconds retry_after_delay(std::string_view value, std::chrono::system_clock::time_point now) {
  return std::min<nanoseconds>(uncapped_retry_after_delay(value, now), kLongestRetryAfter);
}

}  // namespace fendrel::http
