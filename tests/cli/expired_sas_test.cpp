// The line that names an expired SAS after a refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "blobstore/errors.h"
#include "cli/run.h"

namespace fendrel {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// The colons in the se time are percent-encoded, so the expected notes, which print 08:30:05 UTC,
// also cover decoding of the query value.
constexpr const char* kExpiredUrl =
    "https://acct.blob.core.windows.net/c?sv=2020-10-02&st=2026-01-01&se=2026-12-01T08%3A30%3A05Z&sr=c&sp=cw&sig=x";

// The service error sits inside a "write error: " wrapper, so the note has to be found through the
// wrapping. The code stays AuthorizationFailure whatever the status, so the 500 case gets no note
// on its status alone.
Error refusal(int status) {
  http::Response response;
  response.status = status;
  return Error::wrap("write error: ", Error(std::make_shared<blobstore::ServiceError>(
                                          response, "Server failed to authenticate the request.",
                                          "AuthorizationFailure", std::map<std::string, std::string>{})));
}

struct NoteCase {
  const char* name;
  int status;
  const char* url;
  // Selects the advice: a new version of the program for the built-in address, a new upload URL
  // for one given with --url.
  bool built_in;
  std::chrono::system_clock::time_point now;
  // nullopt means that no note is due.
  std::optional<std::string> note;
};

class ExpiredSasNote : public ::testing::TestWithParam<NoteCase> {};

// The time is a parameter, so the result does not depend on the day the test runs.
TEST_P(ExpiredSasNote, FollowsOnlyARefusalAfterTheExpiry) {
  const NoteCase& c = GetParam();
  EXPECT_EQ(expired_sas_note(refusal(c.status), c.url, c.built_in, c.now), c.note);
}

// Midnight UTC; the cases add hours, minutes and seconds to it.
const auto kDec1 = sys_days(std::chrono::year{2026} / 12 / 1);

// The expiry second already counts as expired: midnight plus 8h 30min 5s gives the note, one
// second less gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpiredSasNote,
    ::testing::Values(
        NoteCase{"BuiltIn", 403, kExpiredUrl, true, kDec1 + 9h,
                 "The upload address built into fendrelupload expired on 2026-12-01 08:30:05 UTC: ask support for a "
                 "current version of fendrelupload.\n"},
        NoteCase{"Given", 403, kExpiredUrl, false, kDec1 + 9h,
                 "The signature of the --url value expired on 2026-12-01 08:30:05 UTC: ask support for a new "
                 "upload URL.\n"},
        NoteCase{"AtTheExpiry", 403, kExpiredUrl, false, kDec1 + 8h + 30min + 5s,
                 "The signature of the --url value expired on 2026-12-01 08:30:05 UTC: ask support for a new "
                 "upload URL.\n"},
        NoteCase{"BeforeTheExpiry", 403, kExpiredUrl, false, kDec1 + 8h + 30min + 4s, std::nullopt},
        NoteCase{"NotARefusal", 500, kExpiredUrl, false, kDec1 + 9h, std::nullopt},
        NoteCase{"NoExpiry", 403, "https://acct.blob.core.windows.net/c?sv=2020-10-02&sig=x", false, kDec1 + 9h,
                 std::nullopt}),
    [](const ::testing::TestParamInfo<NoteCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fendrel
