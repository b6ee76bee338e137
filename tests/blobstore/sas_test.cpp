/*
 * Checks sas_expiry over a table of raw query strings: a UTC date or time in one of the accepted
 * forms gives whole seconds, and a missing, empty, impossible or zone-less value gives nullopt.
 */
#include "blobstore/sas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace fendrel::blobstore {
namespace {

struct ExpiryCase {
  const char* query;
  std::optional<std::chrono::sys_seconds> expiry;
};

class SasExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(SasExpiry, ReadsTheSeValue) {
  http::Url url;
  url.raw_query = GetParam().query;
  EXPECT_EQ(sas_expiry(url), GetParam().expiry) << GetParam().query;
}

using namespace std::chrono_literals;
const std::chrono::sys_seconds kNewYear{std::chrono::sys_days(std::chrono::year{2027} / 1 / 1)};

// The first row's %3A must be unescaped before the time is read. The .1234567 fraction is dropped,
// 2027-02-29 fails because 2027 is not a leap year, and a time with no zone or a numeric offset is
// refused, while a bare date means midnight.
INSTANTIATE_TEST_SUITE_P(
    Table, SasExpiry,
    ::testing::Values(ExpiryCase{"sv=2020-10-02&se=2027-01-01T12%3A34%3A56Z&sig=x", kNewYear + 12h + 34min + 56s},
                      ExpiryCase{"se=2027-01-01T12:34Z", kNewYear + 12h + 34min},
                      ExpiryCase{"se=2027-01-01T12:34:56.1234567Z", kNewYear + 12h + 34min + 56s},
                      ExpiryCase{"se=2027-01-01", kNewYear}, ExpiryCase{"se=2027-02-29", std::nullopt},
                      ExpiryCase{"se=2027-01-01T24:00Z", std::nullopt},
                      ExpiryCase{"se=2027-01-01T12:34:56", std::nullopt},
                      ExpiryCase{"se=2027-01-01T12:34:56+01:00", std::nullopt}, ExpiryCase{"se=", std::nullopt},
                      ExpiryCase{"sv=2020-10-02&sig=x", std::nullopt}));

}  // namespace
}  // namespace fendrel::blobstore
