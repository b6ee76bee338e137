// The uploader on files near the service's limit of 50,000 blocks (sparse
// files: only the first blocks are ever sent) and on files whose size
// changes while they are uploaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

// 50,000 blocks of 4 MiB and of 4000 MiB.
constexpr std::int64_t kFourMiBBlocks = 209'715'200'000;
constexpr std::int64_t kLargestBlob = 209'715'200'000'000;

// Creates `path` as a sparse file of `size` bytes; the error text, or empty.
std::string make_sparse(const std::string& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  if (::ftruncate(fd, size) != 0) error = std::strerror(errno);
  ::close(fd);
  return error;
}

struct BlockSizeCase {
  std::string name;
  std::int64_t size;
  std::int64_t block_size;
};
void PrintTo(const BlockSizeCase& c, std::ostream* os) { *os << c.name; }

class LargeFile : public ::testing::TestWithParam<BlockSizeCase> {};

// The first Put Block shows the block size; refusing it ends the run.
TEST_P(LargeFile, FirstBlockHasTheChosenSize) {
  const BlockSizeCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.path() + "/large.bin";
  ASSERT_EQ(make_sparse(file, c.size), "");
  FakeServiceOptions options;
  options.store_blocks = false;
  FakeService fake(options);
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::reply_with(service_error(403, "Forbidden", "Stop", "Enough."));
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err.rfind("Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=Stop)", 0), 0u)
      << result.err;
  auto blocks = tries_of_block(fake, 0);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].header("Content-Length"), std::to_string(c.block_size));
  EXPECT_EQ(count_block_lists(fake), 0);
}

INSTANTIATE_TEST_SUITE_P(AroundFiftyThousandBlocks, LargeFile,
                         ::testing::Values(BlockSizeCase{"JustBelow", kFourMiBBlocks - 1, 4 * kMiB},
                                           BlockSizeCase{"At", kFourMiBBlocks, 4 * kMiB},
                                           BlockSizeCase{"JustAbove", kFourMiBBlocks + 1, 8 * kMiB},
                                           BlockSizeCase{"OneTebibyte", std::int64_t{1} << 40, 24 * kMiB}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(LargeFile, LargerThanAnyBlobFailsBeforeAnyRequest) {
  // Few file systems hold a file of 200 TB, sparse or not; tmpfs does.
  ScratchDir dir;
  std::string file = dir.path() + "/huge.bin";
  std::string error = make_sparse(file, kLargestBlob + 1);
  std::string shm_file;
  if (!error.empty()) {
    shm_file = "/dev/shm/fendrel-huge-" + std::to_string(::getpid()) + ".bin";
    file = shm_file;
    error = make_sparse(file, kLargestBlob + 1);
  }
  ASSERT_EQ(error, "") << "no file system here holds a sparse file of " << kLargestBlob + 1 << " bytes";
  FakeService fake;

  ProgramResult result = run_upload(container_url(fake), file);
  if (!shm_file.empty()) ::unlink(shm_file.c_str());

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Uploading blob: file of 209715200000001 bytes is too large: a block blob holds at most 50000 blocks of "
            "at most 4000 MiB (209715200000000 bytes)\n");
  EXPECT_EQ(result.out, "") << "the progress display started";
  EXPECT_TRUE(fake.requests().empty());
}

struct ChangeCase {
  std::string name;
  // Applied to the file when the first Put Block arrives: the reader then
  // waits for that block's buffer, so block 1 is read after the change.
  std::function<void(const std::string& path)> change;
  std::string expected_err;     // "{path}" stands for the file; empty: the success line
  std::int64_t committed_size;  // -1: nothing committed
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kChangingSize = 3 * kMiB + 77;

class ChangingFile : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangingFile, ShrinkingFailsGrowingIsReadToItsEnd) {
  const ChangeCase& c = GetParam();
  ScratchDir dir;
  const std::string content = pattern_bytes(kChangingSize);
  const std::string file = dir.write("changing.bin", content);
  FakeService fake;
  fake.set_script([&](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r) && r.index == 0) c.change(file);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  std::ifstream now(file, std::ios::binary);
  const std::string changed((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>());
  if (c.expected_err.empty()) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(is_success_line(result.err)) << result.err;
    ASSERT_EQ(static_cast<std::int64_t>(changed.size()), c.committed_size);
    EXPECT_TRUE(only_blob_is(fake, changed));
  } else {
    EXPECT_EQ(result.exit_status, 1);
    std::string expected = c.expected_err;
    expected.replace(expected.find("{path}"), 6, file);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(count_block_lists(fake), 0);
    EXPECT_TRUE(fake.blob_paths().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheFirstBlock, ChangingFile,
    ::testing::Values(
        ChangeCase{"TruncatedMidway",
                   [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), kMiB + kMiB / 2), 0); },
                   "Uploading blob: read {path}: file shrank from 3145805 to 1572864 bytes during the upload\n", -1},
        ChangeCase{"TruncatedToNothing", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
                   "Uploading blob: read {path}: file shrank from 3145805 to 0 bytes during the upload\n", -1},
        ChangeCase{
            "Grown",
            [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << std::string(5000, 'g'); },
            "", kChangingSize + 5000}),
    [](const auto& param_info) { return param_info.param.name; });

// A file of /sys says it holds a page, and holds a few bytes.
TEST(ChangingFile, PseudoFileIsReadToItsEnd) {
  const std::string file = "/sys/devices/system/cpu/online";
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  FakeService fake;

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(only_blob_is(fake, content));
}

}  // namespace
}  // namespace fendrel::test
