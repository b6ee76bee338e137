// The uploader against servers that misbehave on purpose: huge, endless and
// compressed-bomb response bodies (the run ends normally and its memory stays
// bounded), the request path with dot segments as written, user information
// in the URL, and response bodies that cannot be read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "blobstore/blob_client.h"
#include "blobstore/pipeline.h"
#include "blobstore/staged_upload.h"
#include "cli/upload_settings.h"
#include "e2e/fault_support.h"
#include "support/string_reader.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

// `size` zero bytes, gzip-compressed (about a thousandth of the size).
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::array<unsigned char, 1 << 16> buffer;
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// The first Put Block is answered with `reply()`; whatever the body, the run
// ends (with the error text, or success for a 201) and its peak resident
// memory stays within its block buffers plus 48 MiB.
struct BodyCase {
  std::string name;
  Reply (*reply)();
  int exit_status;
  // What standard error holds after the first MiB of the body (or, with no
  // body shown, the whole of it), as a regular expression.
  std::string err_pattern;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class HostileBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HostileBody, EndsTheRunWithinBoundedMemory) {
  const BodyCase& c = GetParam();
  ScratchDir dir;
  const std::string content = pattern_bytes(kMiB + 5);
  const std::string file = dir.write("f.bin", content);
  const Reply reply = c.reply();
  FakeService fake;
  fake.set_script([&](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::reply_with(reply);
    // Blocks answered by the script are not staged: the block list is
    // accepted all the same.
    if (is_put_block_list(r)) return Action::reply_with(201);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, c.exit_status) << result.err.substr(0, 400);
  std::string rest = result.err;
  if (c.exit_status != 0) {
    const std::string shown = "\nRefused:" + std::string(kMiB - 8, 'x') + "\n";
    const std::size_t at = result.err.find(shown);
    ASSERT_NE(at, std::string::npos) << result.err.substr(0, 400);
    rest = result.err.substr(at + shown.size());
  }
  EXPECT_TRUE(std::regex_match(rest, std::regex(c.err_pattern))) << rest.substr(0, 400);
  if (!kMemoryFiguresHold) return;
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const auto settings = choose_upload_settings(static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(settings.has_value());
  const long buffers_kib = static_cast<long>(settings->block_size * settings->concurrency / 1024);
  std::printf("peak resident memory: %ld KiB (buffers %ld KiB)\n", usage.ru_maxrss, buffers_kib);
  EXPECT_LE(usage.ru_maxrss, buffers_kib + 48 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HostileBody,
    ::testing::Values(
        // The body is shown up to its first MiB, then how much was left out:
        // 8 + 200 MiB - 1 MiB.
        BodyCase{"HugeErrorBody",
                 [] {
                   return Reply{403, {}, {}, "Refused:", 200 << 20};
                 },
                 1, "\\[208666632 more bytes of the body left out\\]\n-{80}\n\n"},
        BodyCase{"EndlessErrorBody", [] { return Reply{403, {}, {}, "Refused:", 0, true}; }, 1,
                 "\\[at least [0-9]{8,} more bytes of the body left out\\]\n-{80}\n\n"},
        BodyCase{"GzipBombOnSuccess",
                 [] {
                   return Reply{201, {}, {{"Content-Encoding", "gzip"}}, gzip_of_zeros(std::size_t{1} << 30)};
                 },
                 0, "Upload complete; .*\n"}),
    [](const ::testing::TestParamInfo<BodyCase>& param_info) { return param_info.param.name; });

// The path on the request line is the one built from the URL, dot segments
// and all, byte for byte.
TEST(RequestLine, KeepsDotSegments) {
  ScratchDir dir;
  const std::string file = dir.write("f.bin", "abc");
  const std::pair<std::string, std::string> cases[] = {
      {"c/./d", "/c/./d/"},
      {"c/%2E%2E/other", "/c/../other/"},
  };
  for (const auto& [container, path_start] : cases) {
    FakeService fake;
    const std::string url = fake.url(container + "?sv=2020-10-02&sr=c&sp=cw&sig=" + std::string(kSig));
    ProgramResult result = run_upload(url, file);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u) << container;
    for (const auto& r : seen) EXPECT_TRUE(r.path.starts_with(path_start)) << container << ": " << r.path;
  }
}

// User information in --url is neither sent nor shown.
TEST(UserInformation, IsNeitherSentNorShown) {
  ScratchDir dir;
  const std::string file = dir.write("f.bin", "abc");
  FakeService fake;
  std::string url = container_url(fake);
  url.insert(url.find("127.0.0.1"), "someone:PaSsWoRd@");
  ProgramResult result = run_upload(url, file, {{"FENDRELUPLOAD_LOG", "all"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_NE(result.err.find("someone:REDACTED@127.0.0.1"), std::string::npos);
  EXPECT_EQ(result.err.find("PaSsWoRd"), std::string::npos);
}

// A success whose body cannot be read (cut short, or a broken compression)
// is retried like a transport failure; after the fourth try the text after
// the internal-error header is the read error itself, with no request frame.
struct UnreadableCase {
  std::string name;
  Action action;
  std::string cause;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableBody : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableBody, FailsWithTheReadError) {
  const UnreadableCase& c = GetParam();
  FakeService fake;
  fake.set_script([&](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return c.action;
    return std::nullopt;
  });
  blobstore::PipelineOptions options;
  options.retry.retry_delay = 1ms;
  options.log_enabled = false;
  blobstore::ContainerClient container(container_url(fake), blobstore::Pipeline::create(options));
  auto blob = container.blob_client("b");
  ASSERT_TRUE(blob.has_value());
  StringReader reader("abc");
  auto result = blobstore::upload_staged_blocks(*blob, reader, kMiB, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "write error: ===== INTERNAL ERROR =====\n" + c.cause);
  EXPECT_EQ(put_blocks(fake).size(), 4u);
  EXPECT_EQ(count_block_lists(fake), 0);
}

Action closing(Reply r) {
  Action a = Action::reply_with(std::move(r));
  a.close_after = true;
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UnreadableBody,
    ::testing::Values(UnreadableCase{"CutShort", closing(Reply{201, {}, {{"Content-Length", "100"}}, "ten bytes!"}),
                                     "transfer closed with 90 bytes remaining to read"},
                      UnreadableCase{"BrokenGzip",
                                     closing(Reply{201, {}, {{"Content-Encoding", "gzip"}}, "not gzip at all"}),
                                     "Error while processing content unencoding: incorrect header check"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel::test
