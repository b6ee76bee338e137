// The retry arithmetic: back-off, Retry-After and the retried statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/http_date.h"
#include "http/retry.h"

namespace fendrel::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, FollowsTheFormulaAndTheCap) {
  RetryPolicy policy;  // the program's own: 4 s, capped at 120 s
  struct Case {
    int try_number;
    double u;
    nanoseconds want;
  };
  const Case cases[] = {
      {1, 0.0, 3200ms}, {1, 0.5, 4200ms}, {2, 0.0, 9600ms}, {3, 0.0, 22400ms}, {5, 0.0, 99200ms}, {6, 0.0, 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.try_number, policy, c.u), c.want) << c.try_number << " " << c.u;
  // The factor stays below 1.3.
  EXPECT_GT(backoff_delay(3, policy, 0.999999), 36390ms);
  EXPECT_LT(backoff_delay(3, policy, 0.999999), 36400ms);
  RetryPolicy shortened{.max_retries = 3, .retry_delay = 10ms, .max_retry_delay = 20ms};
  EXPECT_EQ(backoff_delay(1, shortened, 0.0), 8ms);
  EXPECT_EQ(backoff_delay(2, shortened, 0.0), 20ms);
}

TEST(RetryAfterDelay, SecondsOrFutureDates) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(784887151));  // Tue, 15 Nov 1994 08:12:31 GMT
  const std::pair<std::string, nanoseconds> cases[] = {
      {"1", 1s},
      {"120", 120s},
      {"600", 600s},
      {"601", 600s},
      {"86400", 600s},
      {"+5", 5s},
      {"0", 0s},
      {"-5", 0s},
      {"", 0s},
      {"1.5", 0s},
      {" 5", 0s},
      {"99999999999999999999999", 600s},
      {"Tue, 15 Nov 1994 08:12:41 GMT", 10s},
      {"Tue, 15 Nov 1994 08:12:31 GMT", 0s},
      {"Tue, 15 Nov 1994 08:12:21 GMT", 0s},
      {"Wed, 16 Nov 1994 08:12:31 UTC", 600s},
      {"tue, 15 nov 1994 08:13:31 GMT", 60s},
      {"Tue, 15 Nov 1994 09:12:31 +0100", 0s},
      {"Tue, 15 Nov 1994 08:12:41 -0100", 600s},
      {"Tue, 15 Nov 1994 08:22:31 GMT", 600s},
      {"Tue, 15 Nov 1994 08:22:30 GMT", 599s},
      {"Tuesday, 15-Nov-94 08:12:41 GMT", 0s},
      {"Tue, 31 Nov 1994 08:12:41 GMT", 0s},
      {"Tue, 15 Nov 1994 08:12:41", 0s},
      // Beyond the clock's range: far future waits the longest, far past not at all.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      {"Sat, 01 Jan 1000 00:00:00 GMT", 0s},
      {"Sat, 01 Jan 0000 00:00:00 +2359", 0s},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(retry_after_delay(value, now), want) << value;
}

TEST(ParseRfc1123, LeapDaysAndCenturies) {
  using std::chrono::system_clock;
  const auto parse = [](std::string_view text) { return parse_rfc1123(text, kRfc1123Tolerant); };
  EXPECT_EQ(parse("Thu, 29 Feb 2024 00:00:00 GMT"), system_clock::time_point(std::chrono::seconds(1709164800)));
  EXPECT_EQ(parse("Thu, 01 Jan 1970 00:00:00 GMT"), system_clock::time_point(std::chrono::seconds(0)));
  EXPECT_FALSE(parse("Mon, 29 Feb 2100 00:00:00 GMT").has_value());
  EXPECT_TRUE(parse("Tue, 29 Feb 2000 00:00:00 GMT").has_value());
  EXPECT_FALSE(parse("Tue, 15 Nov 1994 24:00:00 GMT").has_value());
}

TEST(RetriableStatus, ExactlyTheListedCodes) {
  for (int status = 100; status < 600; ++status) {
    const bool listed =
        status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    EXPECT_EQ(is_retriable_status(status), listed) << status;
  }
}

}  // namespace
}  // namespace fendrel::http
