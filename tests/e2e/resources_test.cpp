// Resources: a failed upload leaves no file descriptor or thread behind in
// the process that ran it, and a 1 GiB upload stays within its buffers
// (block size x concurrency) plus a small fixed overhead.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "blobstore/blob_client.h"
#include "blobstore/pipeline.h"
#include "blobstore/staged_upload.h"
#include "cli/upload_settings.h"
#include "e2e/fault_support.h"
#include "support/string_reader.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// Less the descriptor of the directory stream itself.
int open_fds() { return entries("/proc/self/fd") - 1; }
int threads() { return entries("/proc/self/task"); }

struct FailureCase {
  std::string name;
  Script script;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedUpload : public ::testing::TestWithParam<FailureCase> {};

// Polls until `count()` is back to `expected` (abandoned requests finish as
// their connections close), or a few seconds passed.
int settle(int expected, int (*count)()) {
  int now = count();
  for (auto until = Clock::now() + 5s; now != expected && Clock::now() < until; now = count()) {
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

TEST_P(FailedUpload, LeavesNoDescriptorOrThreadBehind) {
  const std::string data = pattern_bytes(8 * kMiB);
  // A sanitizer runtime may start a helper thread with the first thread of
  // the process; that one is not the upload's.
  std::thread([] {}).join();
  const int fds_before = open_fds();
  const int threads_before = threads();
  {
    FakeService fake;
    fake.set_script(GetParam().script);
    blobstore::PipelineOptions options;
    options.retry.retry_delay = 10ms;
    options.retry.max_retry_delay = 20ms;
    options.log_enabled = false;
    blobstore::ContainerClient container(container_url(fake), blobstore::Pipeline::create(options));
    auto blob = container.blob_client("b");
    ASSERT_TRUE(blob.has_value());
    StringReader reader(data);
    auto result = blobstore::upload_staged_blocks(*blob, reader, kMiB, 4);
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(fake.blob_paths().empty());
  }
  EXPECT_EQ(settle(threads_before, threads), threads_before) << "threads left behind";
  EXPECT_EQ(settle(fds_before, open_fds), fds_before) << "file descriptors left behind";
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedUpload,
                         ::testing::Values(FailureCase{"ThirdBlockRefused",
                                                       [](const RecordedRequest& r) -> std::optional<Action> {
                                                         if (block_number(r) == 2u)
                                                           return Action::reply_with(service_error(
                                                               403, "Forbidden", "AuthorizationFailure", "No."));
                                                         if (is_put_block(r)) return Action::delayed(200ms);
                                                         return std::nullopt;
                                                       }},
                                           FailureCase{"ConnectionsDropped",
                                                       [](const RecordedRequest& r) -> std::optional<Action> {
                                                         if (is_put_block(r)) return Action::drop_mid_body(1000);
                                                         return std::nullopt;
                                                       }},
                                           FailureCase{"BlockListRefused",
                                                       [](const RecordedRequest& r) -> std::optional<Action> {
                                                         if (is_put_block_list(r))
                                                           return Action::reply_with(service_error(
                                                               409, "Conflict", "InvalidBlockList", "No."));
                                                         return std::nullopt;
                                                       }}),
                         [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// Peak resident memory of the program uploading a 1 GiB (sparse) file: the
// block buffers (block size x concurrency, as chosen for that size) plus a
// fixed overhead for the code, libcurl, TLS and the connection pool.
TEST(PeakMemory, OneGibUploadStaysWithinItsBuffers) {
  constexpr std::int64_t kSize = 1024 * kMiB;
  constexpr long kFixedOverheadKiB = 32 * 1024;
  ScratchDir dir;
  const std::string file = dir.path() + "/big.bin";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), kSize), 0);
    std::fclose(f);
  }
  FakeServiceOptions options;
  options.store_blocks = false;
  FakeService fake(options);

  ProgramResult result = run_upload(container_url(fake), file);
  ASSERT_EQ(result.exit_status, 0) << result.err;

  if (kMemoryFiguresHold) {
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    const auto settings = choose_upload_settings(kSize);
    ASSERT_TRUE(settings.has_value());
    const long buffers_kib = static_cast<long>(settings->block_size * settings->concurrency / 1024);
    std::printf("peak resident memory of a 1 GiB upload: %ld KiB (buffers %ld KiB)\n", usage.ru_maxrss, buffers_kib);
    EXPECT_LE(usage.ru_maxrss, buffers_kib + kFixedOverheadKiB);
  }
  auto list = fake.block_list(fake.blob_paths().at(0));
  ASSERT_TRUE(list.has_value());
  std::int64_t total = 0;
  for (auto& b : *list) total += b.size;
  EXPECT_EQ(total, kSize);
}

}  // namespace
}  // namespace fendrel::test
