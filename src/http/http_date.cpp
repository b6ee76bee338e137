// RFC 1123 dates (http_date.h); any thread.
#include "http/http_date.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/quote.h"
#include "http/text_scan.h"

namespace fendrel::http {
namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

// The index in `names` of the three letters at s[pos], or -1.
template <std::size_t N>
int name_at(std::string_view s, std::size_t pos, const std::array<std::string_view, N>& names, bool any_case) {
  if (pos + 3 > s.size()) return -1;
  const std::string_view word = s.substr(pos, 3);
  for (std::size_t i = 0; i < N; ++i) {
    if (any_case ? ascii_equal_ignoring_case(word, names[i]) : word == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// The offset of a zone in seconds east of UTC, or nullopt when it is none
// `form` allows.
std::optional<std::int64_t> zone_offset(std::string_view zone, const Rfc1123Form& form) {
  if (form.numeric_zone && zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    std::size_t pos = 1;
    auto hh = read_number(zone, pos, 2, true);
    auto mm = read_number(zone, pos, 2, true);
    if (!hh || !mm) return std::nullopt;
    return (*hh * 3600 + *mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // A zone abbreviation: three to five upper-case letters. Only GMT and UTC
  // occur in HTTP; an unknown one counts as UTC.
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return 0;
}

// The seconds since the epoch that `s` names, or nullopt when it is no date.
std::optional<std::int64_t> epoch_seconds(std::string_view s, const Rfc1123Form& form) {
  std::size_t pos = 0;
  if (name_at(s, pos, kDays, form.names_in_any_case) < 0) return std::nullopt;
  pos = 3;
  if (!expect(s, pos, ", ")) return std::nullopt;
  auto day = read_number(s, pos, 2, true);
  if (!day || !expect(s, pos, " ")) return std::nullopt;
  const int month = name_at(s, pos, kMonths, form.names_in_any_case) + 1;
  if (month == 0) return std::nullopt;
  pos += 3;
  if (!expect(s, pos, " ")) return std::nullopt;
  auto year = read_number(s, pos, 4, true);
  if (!year || !expect(s, pos, " ")) return std::nullopt;
  auto hour = read_number(s, pos, 2, !form.one_digit_hour);
  if (!hour || !expect(s, pos, ":")) return std::nullopt;
  auto minute = read_number(s, pos, 2, true);
  if (!minute || !expect(s, pos, ":")) return std::nullopt;
  auto second = read_number(s, pos, 2, true);
  if (!second || !expect(s, pos, " ")) return std::nullopt;

  static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int max_day = kMonthDays[static_cast<std::size_t>(month - 1)] + (month == 2 && is_leap(*year) ? 1 : 0);
  if (*day < 1 || *day > max_day || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::optional<std::int64_t> offset = zone_offset(s.substr(pos), form);
  if (!offset) return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second - *offset;
}

}  // namespace

Expected<system_clock::time_point> parse_rfc1123(std::string_view text, const Rfc1123Form& form) {
  const std::optional<std::int64_t> secs = epoch_seconds(text, form);
  if (!secs) return fail(Error::message(fmt::format("{} is not a date in the RFC 1123 form", quote(text))));
  // The clock's nanoseconds reach only the years 1677 to 2262; a date beyond
  // them saturates instead of overflowing.
  if (*secs >= std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max()).time_since_epoch().count()) {
    return system_clock::time_point::max();
  }
  if (*secs <= std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min()).time_since_epoch().count()) {
    return system_clock::time_point::min();
  }
  return system_clock::time_point(std::chrono::seconds(*secs));
}

}  // namespace fendrel::http
