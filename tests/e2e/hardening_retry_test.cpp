// The uploader against every status the service may answer with when it
// wants a request tried again, failing on one to four tries; Retry-After as a
// date; and a service that never answers, ended with Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/fault_support.h"
#include "support/http_date.h"

extern char** environ;

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

struct StatusCase {
  int status;
  const char* reason;
  const char* code;
};
void PrintTo(const StatusCase& s, std::ostream* os) { *os << s.status; }
const StatusCase kRetriable[] = {
    {408, "Request Timeout", "OperationTimedOut"},   {429, "Too Many Requests", "TooManyRequests"},
    {500, "Internal Server Error", "InternalError"}, {502, "Bad Gateway", "BadGateway"},
    {503, "Service Unavailable", "ServerBusy"},      {504, "Gateway Timeout", "GatewayTimeout"},
};

Reply refusal(const StatusCase& s, int attempt) {
  return Reply{s.status,
               s.reason,
               {{"x-ms-error-code", s.code}, {"Retry-After", "1"}},
               std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>") + s.code +
                   "</Code><Message>Refused try " + std::to_string(attempt) + ".</Message></Error>"};
}

class RetriedStatus : public ::testing::TestWithParam<std::tuple<StatusCase, int>> {};

// Tries 1..k of the one Put Block are refused: with k below four the next try
// succeeds and the blob is the file; with k four the upload fails with the
// last answer and nothing is committed.
TEST_P(RetriedStatus, IsRetriedUntilTheFourthTry) {
  const auto& [s, failures] = GetParam();
  ScratchDir dir;
  const std::string content = pattern_bytes(300'000);
  const std::string file = dir.write("retry.bin", content);
  FakeService fake;
  fake.set_script([s, failures](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r) && r.attempt <= failures) return Action::reply_with(refusal(s, r.attempt));
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  if (failures < 4) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(is_success_line(result.err)) << result.err;
    EXPECT_EQ(tries_of_block(fake, 0).size(), static_cast<std::size_t>(failures + 1));
    EXPECT_TRUE(only_blob_is(fake, content));
    EXPECT_EQ(count_block_lists(fake), 1);
  } else {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, std::string("Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=") + s.code +
                              ") =====\nDescription=Refused try 4., Details: (none)\n\n");
    EXPECT_EQ(tries_of_block(fake, 0).size(), 4u);
    EXPECT_EQ(count_block_lists(fake), 0);
    EXPECT_TRUE(fake.blob_paths().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, RetriedStatus,
                         ::testing::Combine(::testing::ValuesIn(kRetriable), ::testing::Values(1, 2, 3, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<StatusCase, int>>& param_info) {
                           return std::to_string(std::get<0>(param_info.param).status) + "_Failing" +
                                  std::to_string(std::get<1>(param_info.param));
                         });

// Retry-After as a date two seconds ahead: the next try waits until then
// (one to two seconds at whole-second precision), not the computed back-off
// of at least 3.2 seconds.
TEST(RetryAfter, DateIsWaitedFor) {
  ScratchDir dir;
  const std::string content = pattern_bytes(1000);
  const std::string file = dir.write("date.bin", content);
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (!is_put_block(r) || r.attempt > 1) return std::nullopt;
    return Action::reply_with(
        503, "Service Unavailable",
        {{"x-ms-error-code", "ServerBusy"}, {"Retry-After", http_date(std::chrono::system_clock::now() + 2s)}});
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto tries = tries_of_block(fake, 0);
  ASSERT_EQ(tries.size(), 2u);
  const double gap = std::chrono::duration<double>(tries[1].arrived - tries[0].completed).count();
  EXPECT_GE(gap, 0.9);
  EXPECT_LT(gap, 3.1);
  EXPECT_TRUE(only_blob_is(fake, content));
}

// A service that takes a block and never answers: the upload waits (no time
// limit ends a request once it is sent), Ctrl-C ends it by the signal, and no
// block list was sent.
TEST(NeverAnswered, CtrlCEndsTheWaitAndNothingIsCommitted) {
  ScratchDir dir;
  const std::string file = dir.write("stall.bin", pattern_bytes(2 * kMiB + 5));
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::never_answer();
    return std::nullopt;
  });

  const std::string url_arg = "--url=" + container_url(fake);
  const std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {FENDREL_TEST_BINARY, url_arg, file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Ctrl-C's default action, whatever this process inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, FENDREL_TEST_BINARY, &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // A block has arrived and is being held.
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && put_blocks(fake).empty()) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put_blocks(fake).empty());
  std::this_thread::sleep_for(2s);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the upload ended while the service held its blocks";

  ASSERT_EQ(kill(pid, SIGINT), 0);
  const auto kill_deadline = Clock::now() + 10s;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < kill_deadline)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "Ctrl-C did not end the upload";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_EQ(count_block_lists(fake), 0);
  EXPECT_TRUE(fake.blob_paths().empty());
  std::ifstream err_in(err_path);
  const std::string err((std::istreambuf_iterator<char>(err_in)), {});
  EXPECT_EQ(err.find(kSig), std::string::npos);
}

}  // namespace
}  // namespace fendrel::test
