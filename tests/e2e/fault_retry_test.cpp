// The uploader against passing faults: busy answers and lost connections are
// retried, and the upload still commits the whole file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

// Drives the built uploader against a FakeService whose script spoils chosen requests, then judges
// the run from what the service recorded. A test writes its file and sets the script before
// run_upload, since the script decides each answer as the request arrives; returning nullopt
// leaves the service's normal handling in place. The spoiling depends on the attempt number or,
// for the redirect, on a query marker, so a later try gets through. Recorded requests are then
// grouped by block to compare their count, timing and body digests.
double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Checks a successful upload of `content`: the success line alone on
// standard error, a closed progress line, and the blob committed whole.
void expect_committed(const FakeService& fake, const ProgramResult& result, const std::string& content) {
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(is_success_line(result.err)) << result.err;
  EXPECT_TRUE(result.out.ends_with("\n"));
  EXPECT_TRUE(only_blob_is(fake, content));
  // A single commit is expected, so this helper suits tests whose script leaves the Put Block List
  // alone.
  EXPECT_EQ(count_block_lists(fake), 1);
}

// With nullopt the answer carries no Retry-After header, which leaves the wait to the uploader's
// own back-off; "1" asks for one second.
Action busy(std::optional<std::string> retry_after) {
  Reply r = service_error(503, "The server is busy.", "ServerBusy", "The server is busy.");
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return Action::reply_with(r);
}

struct BusyCase {
  std::string name;
  bool tls;
  bool busy_block_list;  // else block 2 of four is busy once
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyThenAccepted : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyThenAccepted, RetriesAfterRetryAfterAndCommits) {
  const BusyCase& c = GetParam();
  // Declared before the service and filled only for TLS, so the object behind the certificate
  // paths outlives both the service and the run.
  std::optional<TestCertificates> certs;
  FakeServiceOptions options;
  std::map<std::string, std::optional<std::string>> env;
  if (c.tls) {
    certs.emplace();
    options.cert_file = certs->cert_file();
    options.key_file = certs->key_file();
    env["SSL_CERT_FILE"] = certs->ca_file();
  }
  ScratchDir dir;
  // At 1 MiB a block this gives blocks 0 to 3, the last of 123 bytes, so block 2 is a full one
  // with a neighbour on each side.
  const std::string content = pattern_bytes(3 * kMiB + 123);
  const std::string file = dir.write("busy.bin", content);
  FakeService fake(options);
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    // block_number yields an optional, and an empty one never equals 2u, so requests without a
    // block number pass through untouched.
    const bool target = c.busy_block_list ? is_put_block_list(r) : block_number(r) == 2u;
    if (target && r.attempt == 1) return busy("1");
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file, env);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(is_success_line(result.err)) << result.err;
  EXPECT_TRUE(result.out.ends_with("\n"));
  EXPECT_TRUE(only_blob_is(fake, content));

  std::vector<RecordedRequest> tries;
  for (const auto& r : fake.requests()) {
    if (c.busy_block_list ? is_put_block_list(r) : block_number(r) == 2u) tries.push_back(r);
  }
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1].body_size, tries[0].body_size);
  EXPECT_EQ(tries[1].body_sha256, tries[0].body_sha256) << "the retry sent a different body";
  // Measured from the end of the first try to the arrival of the second. The upper bound of 3.0 s
  // lies below the shortest computed back-off, 3.2 s, so an uploader that ignored the header would
  // fail here; 0.9 s leaves a little slack under the one second asked for.
  const double wait = seconds_between(tries[0].completed, tries[1].arrived);
  EXPECT_GE(wait, 0.9);
  EXPECT_LT(wait, 3.0) << "Retry-After: 1 was not honoured";
  for (std::uint32_t n : {0u, 1u, 2u, 3u}) {
    // The condition groups as (not block list, and n is 2): a busy block is sent twice and the
    // others once, while a busy commit must not cause any block to be sent again.
    EXPECT_EQ(tries_of_block(fake, n).size(), !c.busy_block_list && n == 2 ? 2u : 1u) << "block " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, BusyThenAccepted,
                         ::testing::Values(BusyCase{"BlockOverHttp", false, false},
                                           BusyCase{"BlockOverHttps", true, false},
                                           BusyCase{"BlockListOverHttp", false, true}),
                         [](const ::testing::TestParamInfo<BusyCase>& param_info) { return param_info.param.name; });

// Without Retry-After the first wait is the computed back-off, 3.2 to 5.2 s.
TEST(Backoff, FirstRetryWaitsTheComputedDelay) {
  ScratchDir dir;
  // Small enough for one block, so the tries of block 0 are all the Put Blocks there are.
  const std::string content = pattern_bytes(5000);
  const std::string file = dir.write("small.bin", content);
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r) && r.attempt == 1) return busy(std::nullopt);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  expect_committed(fake, result, content);
  auto tries = tries_of_block(fake, 0);
  ASSERT_EQ(tries.size(), 2u);
  const double wait = seconds_between(tries[0].completed, tries[1].arrived);
  EXPECT_GE(wait, 3.2);
  // Allows 1.8 s beyond the longest back-off for a slow machine.
  EXPECT_LT(wait, 7.0);
}

// With the diagnostic log on, the signature is still never shown.
TEST(DiagnosticLog, RedactsTheSignature) {
  ScratchDir dir;
  const std::string content = pattern_bytes(5000);
  const std::string file = dir.write("logged.bin", content);
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    // The forced retry is what puts a Try=2 entry in the log, which the test looks for as proof
    // that logging was on.
    if (is_put_block(r) && r.attempt == 1) return busy("1");
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file, {{"FENDRELUPLOAD_LOG", "all"}});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("==> OUTGOING REQUEST (Try=2)"), std::string::npos) << "no diagnostic log";
  EXPECT_NE(result.err.find("sig=REDACTED"), std::string::npos);
  // Log text precedes the success line on standard error, so a search replaces is_success_line;
  // the leading newline and the final $ still require it to be the last whole line.
  EXPECT_TRUE(std::regex_search(
      result.err, std::regex("\nUpload complete; tell support the following upload identifier: \"[a-z2-7]{10}\"\n$")));
}

// A connection lost during a try is retried, and the block arrives whole.
struct LostConnectionCase {
  std::string name;
  Action first_try;
};
void PrintTo(const LostConnectionCase& c, std::ostream* os) { *os << c.name; }

class LostConnection : public ::testing::TestWithParam<LostConnectionCase> {};

TEST_P(LostConnection, IsRetriedAndTheBlobIsWhole) {
  const LostConnectionCase& c = GetParam();
  ScratchDir dir;
  // Two blocks: block 0 is a full MiB and is the one hit, block 1 holds the remaining 4321 bytes.
  const std::string content = pattern_bytes(kMiB + 4321);
  const std::string file = dir.write("lost.bin", content);
  FakeService fake;
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    if (block_number(r) == 0u && r.attempt == 1) return c.first_try;
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  expect_committed(fake, result, content);
  auto tries = tries_of_block(fake, 0);
  // Only the last try has to be whole. An earlier one may have been cut off mid-body, so the
  // digest is compared with the file's first MiB and not with the first try.
  ASSERT_GE(tries.size(), 2u);
  EXPECT_TRUE(tries.back().body_complete);
  EXPECT_EQ(tries.back().body_sha256, sha256_hex(std::string_view(content).substr(0, kMiB)));
}

// Answers before the body has been read. Retry-After keeps the wait near one second instead of the
// longer computed back-off.
Action early_refusal() {
  Reply r = service_error(500, "Internal Server Error", "InternalError", "Try again.");
  r.headers.emplace_back("Retry-After", "1");
  return Action::reply_before_body(r);
}

INSTANTIATE_TEST_SUITE_P(Faults, LostConnection,
                         ::testing::Values(LostConnectionCase{"DroppedMidBody", Action::drop_mid_body(64 * 1024)},
                                           LostConnectionCase{"DroppedBeforeResponse", Action::drop_before_response()},
                                           LostConnectionCase{"AnsweredBeforeBodyThenClosed", early_refusal()}),
                         [](const ::testing::TestParamInfo<LostConnectionCase>& param_info) {
                           return param_info.param.name;
                         });

// A redirected Put Block is sent again to the new place with its whole body.
TEST(Redirect, IsFollowedWithTheWholeBody) {
  ScratchDir dir;
  const std::string content = pattern_bytes(kMiB + 999);
  const std::string file = dir.write("moved.bin", content);
  FakeService fake;
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());
  fake.set_script([&base](const RecordedRequest& r) -> std::optional<Action> {
    // The marker tells a redirected request from an original one; without this check every request
    // would be redirected again, without end.
    if (is_put_block(r) && !r.query_param("moved")) {
      // The target already has a query, so the marker is appended with "&", and the block's own
      // parameters survive, which lets tries_of_block count both requests for the same block.
      // Status 307 obliges the client to repeat the method and body.
      return Action::reply_with(307, "Temporary Redirect", {{"Location", base + r.target + "&moved=1"}});
    }
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  expect_committed(fake, result, content);
  for (std::uint32_t n : {0u, 1u}) {
    auto tries = tries_of_block(fake, n);
    ASSERT_EQ(tries.size(), 2u) << "block " << n;
    EXPECT_EQ(tries[1].query_param("moved"), "1");
    EXPECT_TRUE(tries[1].body_complete);
    EXPECT_EQ(tries[1].body_sha256, tries[0].body_sha256) << "block " << n;
  }
}

}  // namespace
}  // namespace fendrel::test
