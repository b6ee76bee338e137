// End-to-end: the built program uploads real files to the local blob storage
// emulator, over HTTP and over HTTPS, and the emulator is then asked what was
// committed. The emulator is started once per test run by the CTest fixture
// azurite_start (scripts/azurite.sh), which writes where it listens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "azurite_client.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::azurite::Client;
using fendrel::azurite::EmulatorState;
using fendrel::azurite::SasOptions;

constexpr std::int64_t kMiB = 1024 * 1024;

// Deterministic content that differs with the size, so that no two files of a
// run share an identifier by accident.
std::string make_content(std::int64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(size);
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return data;
}

// The committed block sizes an upload of `size` bytes must leave: 1 MiB
// blocks up to 16 MiB, 2 MiB blocks above (up to 256 MiB), the last one short.
std::vector<std::int64_t> expected_blocks(std::int64_t size) {
  std::int64_t block = size > 16 * kMiB ? 2 * kMiB : kMiB;
  std::vector<std::int64_t> sizes;
  for (std::int64_t at = 0; at < size; at += block) sizes.push_back(std::min(block, size - at));
  return sizes;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const std::regex kSuccessLine("Upload complete; tell support the following upload identifier: \"([a-z2-7]{10})\"\n");

class AzuriteUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = fendrel::azurite::read_state(FENDREL_AZURITE_STATE);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    state_ = *state;
    dir_ = fs::temp_directory_path() / ("fendrel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()));
    fs::create_directories(dir_);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Client client(bool https) const {
    return https ? Client(state_.https_endpoint, state_.ca_file) : Client(state_.http_endpoint);
  }

  // A container of its own for each test, unique within the emulator's life.
  std::string new_container(const Client& c) {
    std::string name = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_id());
    auto created = c.create_container(name);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return name;
  }

  fs::path write_file(const std::string& name, const std::string& content) {
    fs::path path = dir_ / fs::u8path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.flush()) << "cannot write " << path;
    return path;
  }

  fendrel::test::ProgramResult upload(const std::string& url, const std::string& file_arg, bool https,
                                      const std::string& cwd = {}) {
    fendrel::test::ProgramOptions options;
    if (https) options.env["SSL_CERT_FILE"] = state_.ca_file;
    options.timeout = std::chrono::seconds(50);
    options.cwd = cwd;
    return fendrel::test::run_program({FENDREL_TEST_BINARY, "--url", url, file_arg}, options);
  }

  // Uploads `content` as `name` and checks everything the emulator holds
  // afterwards: one blob named ID/name, byte-identical, with the predicted
  // committed blocks and nothing left uncommitted.
  void upload_and_verify(const std::string& name, const std::string& content, bool https, bool relative_path = false) {
    Client c = client(https);
    std::string container = new_container(c);
    fs::path path = write_file(name, content);
    std::string url = c.container_url(container);

    auto result = relative_path ? upload(url, name, https, dir_.string()) : upload(url, path.string(), https);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_status, 0) << "stderr: " << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.err, m, kSuccessLine)) << "stderr: " << result.err;
    std::string blob = m[1].str() + "/" + name;

    auto names = c.list_blobs(container);
    ASSERT_TRUE(names.has_value()) << names.error().text();
    EXPECT_EQ(*names, std::vector<std::string>{blob});

    auto stored = c.get_blob(container, blob);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    ASSERT_EQ(stored->size(), content.size());
    EXPECT_TRUE(*stored == content) << "blob content differs from the file";

    auto blocks = c.get_block_list(container, blob);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().text();
    std::vector<std::int64_t> sizes;
    for (const auto& b : blocks->committed) sizes.push_back(b.size);
    EXPECT_EQ(sizes, expected_blocks(static_cast<std::int64_t>(content.size())));
    EXPECT_TRUE(blocks->uncommitted.empty());
  }

  static int next_id() {
    static std::atomic<int> id{0};
    return ++id;
  }

  EmulatorState state_;
  fs::path dir_;
};

struct SizeCase {
  const char* name;
  std::int64_t size;
  bool https;
};

class UploadSizes : public AzuriteUploadTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UploadSizes, CommitsTheFileAsPredictedBlocks) {
  const SizeCase& p = GetParam();
  upload_and_verify("sample-" + std::to_string(p.size) + ".bin", make_content(p.size), p.https);
}

INSTANTIATE_TEST_SUITE_P(
    Azurite, UploadSizes,
    ::testing::Values(SizeCase{"Http0Bytes", 0, false}, SizeCase{"Http1Byte", 1, false},
                      SizeCase{"Http1MiB", kMiB, false}, SizeCase{"Http1MiBPlus1", kMiB + 1, false},
                      SizeCase{"Http16MiB", 16 * kMiB, false}, SizeCase{"Http16MiBPlus1", 16 * kMiB + 1, false},
                      SizeCase{"Http40MB", 40'000'000, false}, SizeCase{"Https0Bytes", 0, true},
                      SizeCase{"Https1MiBPlus1", kMiB + 1, true}, SizeCase{"Https16MiBPlus1", 16 * kMiB + 1, true}),
    [](const ::testing::TestParamInfo<SizeCase>& case_info) { return std::string(case_info.param.name); });

struct NameCase {
  const char* test_name;
  const char* file_name;
  bool https;
  bool relative_path;
};

class UploadNames : public AzuriteUploadTest, public ::testing::WithParamInterface<NameCase> {};

// The file's own name, spaces and non-ASCII letters included, becomes the
// blob name after the identifier, unchanged.
TEST_P(UploadNames, KeepsTheFileNameInTheBlobName) {
  const NameCase& p = GetParam();
  upload_and_verify(p.file_name, make_content(3000), p.https, p.relative_path);
}

INSTANTIATE_TEST_SUITE_P(
    Azurite, UploadNames,
    ::testing::Values(NameCase{"SpacesAndAccentsAbsolute", "Bericht für März – Übersicht.txt", false, false},
                      NameCase{"SpacesAndAccentsRelative", "résumé de l'été 2026.pdf", false, true},
                      NameCase{"NonLatinOverHttps", "отчёт 報告 σχέδιο.bin", true, false}),
    [](const ::testing::TestParamInfo<NameCase>& case_info) { return std::string(case_info.param.test_name); });

struct RefusedCase {
  const char* name;
  SasOptions sas;
  const char* error_code;
  // What the text must say besides the service's error, when the case is
  // about it.
  const char* description_says = "";
  std::size_t file_size = kMiB + 7;
};

SasOptions sas_with(const char* permissions, bool wrong_signature, bool expired = false) {
  SasOptions sas;
  sas.permissions = permissions;
  sas.wrong_signature = wrong_signature;
  sas.expired = expired;
  return sas;
}

class RefusedSas : public AzuriteUploadTest, public ::testing::WithParamInterface<RefusedCase> {};

// A SAS the service refuses ends the run at the first Put Block with the
// service's error, exit status 1, the signature nowhere in the output, and no
// blob committed.
TEST_P(RefusedSas, FailsAtTheFirstBlockAndCommitsNothing) {
  const RefusedCase& p = GetParam();
  Client c = client(false);
  std::string container = new_container(c);
  fs::path path = write_file("refused.bin", make_content(p.file_size));
  std::string url = c.container_url(container, p.sas);

  auto result = upload(url, path.string(), false);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  std::string head = std::string("Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=") + p.error_code +
                     ") =====\nDescription=";
  EXPECT_EQ(result.err.substr(0, head.size()), head) << "stderr: " << result.err;
  EXPECT_TRUE(result.err.ends_with(p.description_says[0] == '\0' ? "\n\n" : ": ask support for a new upload URL.\n"))
      << "stderr: " << result.err;
  EXPECT_NE(result.err.find(p.description_says), std::string::npos) << "stderr: " << result.err;
  EXPECT_EQ(result.err.find("Upload complete"), std::string::npos);

  std::string sig = url.substr(url.find("sig=") + 4);
  for (const std::string& form : {sig, percent_decode(sig)}) {
    EXPECT_EQ(result.err.find(form), std::string::npos) << "the signature leaked: " << result.err;
    EXPECT_EQ(result.out.find(form), std::string::npos) << "the signature leaked: " << result.out;
  }

  auto names = c.list_blobs(container);
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_TRUE(names->empty()) << "committed: " << names->front();
}

INSTANTIATE_TEST_SUITE_P(
    Azurite, RefusedSas,
    ::testing::Values(RefusedCase{"CreateWithoutWrite", sas_with("c", false), "AuthorizationPermissionMismatch"},
                      RefusedCase{"ReadOnly", sas_with("r", false), "AuthorizationPermissionMismatch"},
                      RefusedCase{"WrongSignature", sas_with("cw", true), "AuthorizationFailure"},
                      // The likeliest failure in the field: a built-in SAS past its expiry.
                      // The refusal comes while the first blocks are being sent.
                      RefusedCase{"Expired", sas_with("cw", false, true), "AuthorizationFailure",
                                  "\n\nThe signature of the --url value expired on ", 24 * kMiB + 7}),
    [](const ::testing::TestParamInfo<RefusedCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
