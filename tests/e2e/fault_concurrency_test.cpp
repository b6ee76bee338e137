// The uploader against a slow service: never more Put Blocks in flight than
// the file size allows, blocks of the chosen size committed in file order,
// and requests that carry nothing the HTTP library added on its own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

struct InFlightCase {
  std::string name;
  std::int64_t size;
  std::int64_t block_size;
  int concurrency;
};
void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class InFlight : public ::testing::TestWithParam<InFlightCase> {};

// Writes a sparse file of `size` bytes with patterned stretches at its start,
// its middle and its end; returns its content in block_size pieces' digests.
std::vector<std::string> make_file(const std::string& path, std::int64_t size, std::int64_t block_size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  const std::string stretch = pattern_bytes(std::min<std::int64_t>(kMiB + 17, size));
  for (std::int64_t at : {std::int64_t{0}, size / 2, size - static_cast<std::int64_t>(stretch.size())}) {
    EXPECT_EQ(::pwrite(fd, stretch.data(), stretch.size(), at), static_cast<ssize_t>(stretch.size()));
  }
  ::close(fd);

  std::vector<std::string> digests;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(static_cast<std::size_t>(block_size), '\0');
  for (std::int64_t off = 0; off < size; off += block_size) {
    const auto n = static_cast<std::size_t>(std::min(block_size, size - off));
    EXPECT_EQ(::pread(fd, buf.data(), n, off), static_cast<ssize_t>(n));
    digests.push_back(sha256_hex(std::string_view(buf).substr(0, n)));
  }
  ::close(fd);
  return digests;
}

TEST_P(InFlight, NeverMoreThanTheChosenConcurrency) {
  const InFlightCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.path() + "/bulk.bin";
  const std::vector<std::string> digests = make_file(file, c.size, c.block_size);
  FakeServiceOptions options;
  options.store_blocks = false;  // up to 256 MiB: keep digests only
  FakeService fake(options);
  // A slow service, so that every block the uploader may overlap does overlap,
  // with room for a slow (sanitized) build to fill its buffers meanwhile.
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::delayed(300ms);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(is_success_line(result.err)) << result.err;
  EXPECT_EQ(fake.max_in_flight(), c.concurrency);

  // On the wire every request carries exactly these headers: nothing added
  // by the HTTP library (no "Expect: 100-continue" round trip, no chunked
  // body, no second Accept), no digest, no client request ID.
  const std::set<std::string> kHeaders = {"accept", "accept-encoding", "content-length", "content-type",
                                          "host",   "user-agent",      "x-ms-version"};
  for (const auto& r : fake.requests()) {
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) {
      std::string lower;
      for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(names.insert(lower).second) << "repeated header " << name;
    }
    EXPECT_EQ(names, kHeaders) << r.method << " " << r.target;
    EXPECT_EQ(r.header("Accept"), "application/xml");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("x-ms-version"), "2020-10-02");
    EXPECT_EQ(r.header("Content-Type"), is_put_block(r) ? "application/octet-stream" : "application/xml");
    const std::vector<std::string> keys = r.query_keys();
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.target;
  }

  auto blocks = put_blocks(fake);
  ASSERT_EQ(blocks.size(), digests.size());
  for (const auto& b : blocks) {
    auto n = block_number(b);
    ASSERT_TRUE(n && *n < digests.size());
    const std::int64_t expected = std::min(c.block_size, c.size - static_cast<std::int64_t>(*n) * c.block_size);
    EXPECT_EQ(b.body_size, expected) << "block " << *n;
    EXPECT_EQ(b.header("Content-Length"), std::to_string(expected)) << "block " << *n;
    EXPECT_EQ(b.body_sha256, digests[*n]) << "block " << *n;
  }

  auto paths = fake.blob_paths();
  ASSERT_EQ(paths.size(), 1u);
  auto committed = fake.block_list(paths[0]);
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->size(), digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ((*committed)[i].sha256, digests[i]) << "block " << i << " committed out of order";
  }
  // The commit starts only once every Put Block has ended.
  auto all = fake.requests();
  const auto& list = all.back();
  ASSERT_TRUE(is_put_block_list(list));
  for (const auto& b : blocks) EXPECT_LE(b.completed, list.arrived);
}

INSTANTIATE_TEST_SUITE_P(FileSizes, InFlight,
                         ::testing::Values(InFlightCase{"Small", 3 * kMiB + 1, kMiB, 1},
                                           InFlightCase{"AboveSixteenMiB", 16 * kMiB + 1, 2 * kMiB, 2},
                                           InFlightCase{"AboveTwoHundredFiftySixMiB", 256 * kMiB + 1, 4 * kMiB, 4}),
                         [](const ::testing::TestParamInfo<InFlightCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace fendrel::test
