// The uploader on a slow link with its own time limits: a service that
// takes the block at 8 KiB/s through a small receive buffer gets it once, in
// over two minutes, though for all that time no byte is handed to the
// kernel for longer than the stall limit. Takes minutes (CTest label slow).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/fault_support.h"
#include "support/slow_link_server.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

TEST(SlowLinkUpload, ABlockTakenAt8KiBPerSecondGoesOnce) {
  ScratchDir dir;
  const std::string content = pattern_bytes(kMiB);  // one block of 1 MiB
  const std::string file = dir.write("slow.bin", content);
  SlowLinkOptions link = slow_reader(8 * 1024);
  link.slow_targets = "blockid=";  // the block list goes at once
  SlowLinkServer server(link);
  const std::string url = server.url(std::string(kContainer) +
                                     "?sv=2020-10-02&se=2030-01-01T00%3A00%3A00Z&sr=c&sp=cw&sig=" + std::string(kSig));
  ProgramOptions options;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                        "all_proxy", "FENDRELUPLOAD_LOG"}) {
    options.env[v] = std::nullopt;
  }
  options.timeout = 500s;
  const auto start = std::chrono::steady_clock::now();
  ProgramResult r = run_program({FENDREL_TEST_BINARY, "--url=" + url, file}, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(is_success_line(r.err)) << r.err;
  int blocks = 0, lists = 0;
  for (const auto& e : server.exchanges()) {
    if (e.target.find("comp=blocklist") != std::string::npos) {
      ++lists;
    } else if (e.target.find("blockid=") != std::string::npos) {
      ++blocks;
      EXPECT_EQ(e.body_sha256, sha256_hex(content));
    }
  }
  EXPECT_EQ(blocks, 1) << "the block must go once, not be cut and retried";
  EXPECT_EQ(lists, 1);
  EXPECT_GE(elapsed, 125s) << "the link was not as slow as the test needs";
}

}  // namespace
}  // namespace fendrel::test
