// The diagnostic log's durations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "blobstore/diagnostic_log.h"

namespace fendrel::blobstore {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below a second the unit is the largest that gives at least 1, and a fraction loses its trailing
// zeros. From a minute on the smaller units are written even when zero, so 2h gives "2h0m0s".
TEST(FormatDuration, MatchesTheShortForm) {
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1100us, "1.1ms"},
      {4409ms, "4.409s"},
      {1s, "1s"},
      {62500ms, "1m2.5s"},
      {2h, "2h0m0s"},
      {3723s + 4ns, "1h2m3.000000004s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << d.count();
}

}  // namespace
}  // namespace fendrel::blobstore
