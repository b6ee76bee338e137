// Shared pieces of the end-to-end fault tests: a scratch directory, test
// files, and one run of the built uploader against a FakeService.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/run_program.h"

namespace fendrel::test {

// A recognisable signature: it must never show in any output of the program.
inline constexpr std::string_view kSig = "FaultSig7Qx9Zr2WvL4";
inline constexpr std::string_view kContainer = "faultbox";
inline constexpr std::int64_t kMiB = 1024 * 1024;

// Whether this build runs under a sanitizer, whose runtime (shadow memory,
// the quarantine of freed blocks) changes every figure of resident memory:
// such a build checks what a run does, not how much memory it took.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

// The container URL with a SAS whose signature is kSig.
inline std::string container_url(const FakeService& fake) {
  return fake.url(std::string(kContainer) +
                  "?sv=2020-10-02&se=2030-01-01T00%3A00%3A00Z&sr=c&sp=cw&sig=" + std::string(kSig));
}

inline std::string rule() { return std::string(80, '-'); }

// Bytes that differ from block to block, so a reordered or repeated block
// shows in the committed content.
inline std::string pattern_bytes(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < s.size(); i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min(sizeof x, s.size() - i));
  }
  return s;
}

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/fendrel-fault-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `content` to NAME in the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the uploader on `file` against `url` with a clean environment for
// the parts that matter (no proxy, no diagnostics unless `env` sets them).
// Fails the test if the signature shows anywhere in the output.
inline ProgramResult run_upload(const std::string& url, const std::string& file,
                                std::map<std::string, std::optional<std::string>> env = {}) {
  ProgramOptions options;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                        "all_proxy", "FENDRELUPLOAD_LOG", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    options.env[v] = std::nullopt;
  }
  for (auto& [k, v] : env) options.env[k] = v;
  options.timeout = std::chrono::seconds(100);
  ProgramResult r = run_program({FENDREL_TEST_BINARY, "--url=" + url, file}, options);
  EXPECT_FALSE(r.timed_out) << "the uploader did not end";
  EXPECT_EQ(r.out.find(kSig), std::string::npos) << "signature on standard output";
  EXPECT_EQ(r.err.find(kSig), std::string::npos) << "signature on standard error:\n" << r.err;
  return r;
}

// The success line for some upload identifier.
inline bool is_success_line(const std::string& err) {
  static const std::regex kLine("Upload complete; tell support the following upload identifier: \"[a-z2-7]{10}\"\n");
  return std::regex_match(err, kLine);
}

// Success when the service holds exactly one blob and it is `content`.
inline ::testing::AssertionResult only_blob_is(const FakeService& fake, const std::string& content) {
  auto paths = fake.blob_paths();
  if (paths.size() != 1) return ::testing::AssertionFailure() << paths.size() << " blobs, expected one";
  if (fake.blob(paths[0]) != content)
    return ::testing::AssertionFailure() << "the committed blob differs from the file";
  return ::testing::AssertionSuccess();
}

inline std::vector<RecordedRequest> put_blocks(const FakeService& fake) {
  std::vector<RecordedRequest> out;
  for (auto& r : fake.requests()) {
    if (is_put_block(r)) out.push_back(r);
  }
  return out;
}

inline int count_block_lists(const FakeService& fake) {
  int n = 0;
  for (auto& r : fake.requests()) n += is_put_block_list(r) ? 1 : 0;
  return n;
}

// Tries of block `n`: the requests that carried its block number.
inline std::vector<RecordedRequest> tries_of_block(const FakeService& fake, std::uint32_t n) {
  std::vector<RecordedRequest> out;
  for (auto& r : put_blocks(fake)) {
    if (block_number(r) == n) out.push_back(r);
  }
  return out;
}

// Percent-decoding of a request path, as the raw response error shows it.
inline std::string decode_path(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      out += static_cast<char>(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

}  // namespace fendrel::test
