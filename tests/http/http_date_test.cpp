// RFC 1123 dates in both forms: the exact one a response header's date must
// have, and the tolerant one of a Retry-After date.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace fendrel::http {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(ParseRfc1123, ExactAndTolerantForms) {
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> exact, tolerant;
  };
  const auto both = [](system_clock::time_point t) { return std::optional<system_clock::time_point>(t); };
  const std::optional<system_clock::time_point> none;
  const Case cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", both(utc(1994, 11, 15, 8, 12, 31)), both(utc(1994, 11, 15, 8, 12, 31))},
      {"Thu, 29 Feb 2024 23:59:59 UTC", both(utc(2024, 2, 29, 23, 59, 59)), both(utc(2024, 2, 29, 23, 59, 59))},
      {"Mon, 01 Jan 2001 00:00:00 CEST", both(utc(2001, 1, 1, 0, 0, 0)), both(utc(2001, 1, 1, 0, 0, 0))},
      // Beyond the clock's range (1677 to 2262): saturated, not overflowed.
      {"Mon, 01 Jan 9999 00:00:00 GMT", system_clock::time_point::max(), system_clock::time_point::max()},
      {"Sat, 01 Jan 1000 00:00:00 GMT", system_clock::time_point::min(), system_clock::time_point::min()},
      {"Sat, 01 Jan 0000 00:00:00 GMT", system_clock::time_point::min(), system_clock::time_point::min()},
      {"Sat, 01 Jan 0000 00:00:00 +2359", none, system_clock::time_point::min()},
      // What only the tolerant form takes.
      {"Tue, 15 Nov 1994 8:12:31 GMT", none, utc(1994, 11, 15, 8, 12, 31)},
      {"tue, 15 NOV 1994 08:12:31 GMT", none, utc(1994, 11, 15, 8, 12, 31)},
      {"Tue, 15 Nov 1994 09:12:31 +0100", none, utc(1994, 11, 15, 8, 12, 31)},
      {"Tue, 15 Nov 1994 08:12:31 -0030", none, utc(1994, 11, 15, 8, 42, 31)},
      // Neither.
      {"", none, none},
      {"Tue, 15 Nov 1994 08:12:31", none, none},      // no zone
      {"Tue, 15 Nov 1994 08:12:31 gmt", none, none},  // zone not upper case
      {"Tue, 15 Nov 1994 08:12:31 +01", none, none},
      {"Tue, 5 Nov 1994 08:12:31 GMT", none, none},  // one-digit day
      {"Tuesday, 15 Nov 1994 08:12:31 GMT", none, none},
      {"Tue 15 Nov 1994 08:12:31 GMT", none, none},
      {"Tue, 15 November 1994 08:12:31 GMT", none, none},
      {"Tue, 15 Nov 94 08:12:31 GMT", none, none},
      {"Tue, 15-Nov-1994 08:12:31 GMT", none, none},
      {"Tue, 31 Nov 1994 08:12:31 GMT", none, none},  // no such day
      {"Tue, 29 Feb 2023 08:12:31 GMT", none, none},
      {"Mon, 29 Feb 2100 00:00:00 GMT", none, none},
      {"Tue, 15 Nov 1994 24:00:00 GMT", none, none},
      {"Tue, 15 Nov 1994 08:60:00 GMT", none, none},
      {"Tue, 15 Nov 1994 08:12:60 GMT", none, none},
      {"Xyz, 15 Nov 1994 08:12:31 GMT", none, none},
      {"1994-11-15T08:12:31Z", none, none},
  };
  for (const Case& c : cases) {
    for (const auto& [form, want] : {std::pair{kRfc1123Exact, c.exact}, std::pair{kRfc1123Tolerant, c.tolerant}}) {
      const char* name = form.numeric_zone ? "tolerant" : "exact";
      auto got = parse_rfc1123(c.text, form);
      if (want) {
        ASSERT_TRUE(got) << name << " " << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, *want) << name << " " << c.text;
      } else {
        ASSERT_FALSE(got) << name << " " << c.text;
        EXPECT_EQ(got.error().text(), std::string("\"") + c.text + "\" is not a date in the RFC 1123 form");
      }
    }
  }
}

}  // namespace
}  // namespace fendrel::http
