// The diagnostic log's frame trace: its lines, and that its offsets name the
// functions of this very executable to addr2line.
#include "blobstore/stack_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/build_id.h"
#include "support/run_program.h"

namespace fendrel::blobstore {
namespace {

// A missing build ID prints the word none, so the line keeps the same number of fields either way.
TEST(FormatTraceHeader, NamesVersionArchitectureAndBuildId) {
  EXPECT_EQ(format_trace_header("1.4.0", "aarch64", "334b000f977263e7"),
            "fendrelupload 1.4.0 aarch64 build-id 334b000f977263e7\n");
  EXPECT_EQ(format_trace_header("1.4.0", "x86_64", std::nullopt), "fendrelupload 1.4.0 x86_64 build-id none\n");
}

TEST(FormatFrame, GivesTheObjectAndTheAddressItWasLinkedAt) {
  struct Case {
    const char* name;
    // In order: the address, the object's name, its load base, the function's name and the
    // function's start. An empty object name stands for the executable itself, while nullopt means
    // that no object holds the address.
    FrameLocation frame;
    const char* want;
  };
  // Both offsets are subtractions. For libc, 0x7f12340271ca - 0x7f1234000000 = 0x271ca within the
  // object, and 0x7f12340271ca - 0x7f1234027150 = 0x7a within the function. The static executable
  // has base 0, so its address is printed unchanged.
  const Case cases[] = {
      {"static executable", {0x4e9ce3, "", 0, std::nullopt, 0}, "fendrelupload+0x4e9ce3\n"},
      {"position-independent executable",
       {0x55d0c0a1b2c3, "", 0x55d0c0a00000, std::nullopt, 0},
       "fendrelupload+0x1b2c3\n"},
      {"exported function of the executable",
       {0x401234, "", 0, "main", 0x401200},
       "fendrelupload+0x401234 main+0x34\n"},
      {"shared library by its file name",
       {0x7f12340271ca, "/lib/x86_64-linux-gnu/libc.so.6", 0x7f1234000000, "__libc_start_call_main", 0x7f1234027150},
       "libc.so.6+0x271ca __libc_start_call_main+0x7a\n"},
      {"shared library named without a folder",
       {0x7f0000001010, "linux-vdso.so.1", 0x7f0000000000, std::nullopt, 0},
       "linux-vdso.so.1+0x1010\n"},
      {"function at the address itself", {0x401200, "", 0, "main", 0x401200}, "fendrelupload+0x401200 main+0x0\n"},
      {"control characters in the names",
       {0x7f0000001010, "/tmp/x\x1b[2J.so", 0x7f0000000000, "f\rg", 0x7f0000001000},
       "x\\x1b[2J.so+0x1010 f\\rg+0x10\n"},
      {"in no loaded object", {0x7ffd12345678, std::nullopt, 0, std::nullopt, 0}, "0x7ffd12345678\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_frame(c.frame), c.want) << c.name;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The function addr2line finds at `offset` in this test's executable (the
// innermost, where functions were inlined there).
std::string function_at(const std::string& offset) {
  // The link is resolved here because /proc/self/exe, opened by addr2line, would name addr2line's
  // own binary.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto named = test::run_program({"/usr/bin/addr2line", "-f", "-C", "-e", exe, offset});
  EXPECT_EQ(named.exit_status, 0) << named.err;
  // With -f the function name comes on the first line and the source position on the next, so the
  // text is cut at the first newline.
  return named.out.substr(0, named.out.find('\n'));
}

TEST(StackTrace, BeginsWithTheBuildAndGivesFramesAddr2lineNames) {
  const std::vector<std::string> lines = lines_of(stack_trace(6));
  // The header and two frames are the least that the checks below need.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", format_trace_header(build::kVersion, build_architecture(), executable_build_id()));
  // Sixteen or more hex digits are demanded, so this test fails for an executable linked without a
  // build ID, whose header would say none.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(fendrelupload [0-9.]+ (x86_64|aarch64) build-id [0-9a-f]{16,})")))
      << lines[0];
  // Six frames were asked for, and the header makes seven lines.
  EXPECT_LE(lines.size(), 7u) << "more frames than asked for";
  static const std::regex kFrame(R"([^ +]+\+0x[0-9a-f]+( [^ ]+\+0x[0-9a-f]+)?|0x[0-9a-f]+)");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kFrame)) << lines[i];

  // The first frame in the executable lies in the function making the trace
  // (a sanitizer's backtrace() comes before it, from its own library), the
  // next one is the call in this test (not code after it).
  std::size_t first = 1;
  while (first < lines.size() && !lines[first].starts_with("fendrelupload+")) ++first;
  // Guards the reads of lines[first] and lines[first + 1] below, also when the loop found no frame
  // and stopped at the end.
  ASSERT_LT(first + 1, lines.size()) << "no two frames in the executable";
  std::smatch m;
  // The capture takes just the offset, which is what addr2line expects, and leaves out any
  // function name after it.
  static const std::regex kExecutableFrame(R"(fendrelupload\+(0x[0-9a-f]+).*)");
  ASSERT_TRUE(std::regex_match(lines[first], m, kExecutableFrame)) << lines[first];
  EXPECT_TRUE(function_at(m[1].str()).starts_with("fendrel::blobstore::stack_trace")) << function_at(m[1].str());
  ASSERT_TRUE(std::regex_match(lines[first + 1], m, kExecutableFrame)) << lines[first + 1];
  EXPECT_EQ(
      function_at(m[1].str()),
      "fendrel::blobstore::(anonymous namespace)::StackTrace_BeginsWithTheBuildAndGivesFramesAddr2lineNames_Test::"
      "TestBody()");
}

}  // namespace
}  // namespace fendrel::blobstore
