// The run's block settings, its reader of the whole file and its line logger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "cli/line_logger.h"
#include "cli/upload_settings.h"
#include "cli/whole_file_reader.h"
#include "temp_dir.h"

namespace fendrel {
namespace {

// Tests three parts of an upload run: the choice of block size and concurrency from the file size,
// the reader that tells a real end of file from a file that shrank, and the logger that ends
// messages with a newline. The settings are checked on both sides of each threshold. The reader
// works on real files that a callback changes between two reads, and the logger writes into a pipe
// that the test then drains.
struct SettingsCase {
  std::int64_t size;
  std::int64_t block_size;
  std::int64_t concurrency;
};

class UploadSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UploadSettingsTest, ByFileSize) {
  Expected<UploadSettings> settings = choose_upload_settings(GetParam().size);
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  EXPECT_EQ(settings->block_size, GetParam().block_size);
  EXPECT_EQ(settings->concurrency, GetParam().concurrency);
}

constexpr std::int64_t kMiB = 1 << 20;
// 50,000 blocks of 4 MiB and of 4000 MiB.
constexpr std::int64_t kFourMiBBlocks = 209'715'200'000;
constexpr std::int64_t kLargestBlob = 209'715'200'000'000;

// The last size with 1 MiB blocks is 16 MiB, and the last with 2 MiB blocks is 256 MiB. Past
// 50,000 blocks of 4 MiB the block size grows in steps of 4 MiB while concurrency stays at 4. For
// 1 TiB, 1,099,511,627,776 / 50,000 is about 20.97 MiB, which rounds up to 24 MiB.
INSTANTIATE_TEST_SUITE_P(
    Bounds, UploadSettingsTest,
    ::testing::Values(SettingsCase{0, 1'048'576, 1}, SettingsCase{1, 1'048'576, 1},
                      SettingsCase{16'777'216, 1'048'576, 1}, SettingsCase{16'777'217, 2'097'152, 2},
                      SettingsCase{268'435'456, 2'097'152, 2}, SettingsCase{268'435'457, 4'194'304, 4},
                      SettingsCase{kFourMiBBlocks - 1, 4 * kMiB, 4}, SettingsCase{kFourMiBBlocks, 4 * kMiB, 4},
                      SettingsCase{kFourMiBBlocks + 1, 8 * kMiB, 4}, SettingsCase{2 * kFourMiBBlocks, 8 * kMiB, 4},
                      SettingsCase{2 * kFourMiBBlocks + 1, 12 * kMiB, 4},
                      SettingsCase{std::int64_t{1} << 40, 24 * kMiB, 4},  // 1 TiB
                      SettingsCase{kLargestBlob - 1, 4000 * kMiB, 4}, SettingsCase{kLargestBlob, 4000 * kMiB, 4}));

TEST(UploadSettingsTest, FileLargerThanAnyBlobIsRefused) {
  // One byte over the limit must already fail, and the largest 64-bit value checks that the size
  // arithmetic does not wrap round into an accepted result.
  for (std::int64_t size : {kLargestBlob + 1, std::int64_t{INT64_MAX}}) {
    Expected<UploadSettings> settings = choose_upload_settings(size);
    ASSERT_FALSE(settings.has_value()) << size;
    EXPECT_EQ(settings.error().text(), "file of " + std::to_string(size) +
                                           " bytes is too large: a block blob holds at most 50000 blocks of at "
                                           "most 4000 MiB (209715200000000 bytes)");
  }
}

// Reads `reader` to its end or first failure, 4 bytes at a time, calling
// `after_first` once the first read has returned.
std::string read_through(Reader& reader, const std::function<void()>& after_first, std::optional<Error>& error) {
  std::string out;
  std::array<std::byte, 4> buf{};
  // Only an error ends the loop, and the normal end of the file arrives as one too, so the caller
  // has to check is_eof().
  for (bool first = true;; first = false) {
    ReadResult r = reader.read(buf);
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost. Only the first r.count bytes of the buffer belong to this read.
    out.append(reinterpret_cast<const char*>(buf.data()), r.count);
    if (first) after_first();
    if (r.error) {
      error = r.error;
      return out;
    }
  }
}

struct WholeFileCase {
  const char* name;
  std::function<void(const std::string& path)> after_first;  // changes the file after the first read
  std::function<void(FileStatus&)> at_start;                 // changes the status taken at the start
  std::string read;
  std::string failure;  // after "read PATH"; empty: the end of the file
  // Defaulted together with shown_name, so only the case about unusual names has to spell them
  // out.
  std::string file_name = "f";
  std::string shown_name = "f";  // as the failure shows it
};

// The size in the starting status is the yardstick. With 10 bytes recorded and a cut to 6 after
// "0123" was read, the reader still delivers "45" and then reports the shrinkage. Growth is no
// failure, and neither is the same cut once the status says the file is not regular.
TEST(WholeFileReaderTest, EndsEarlyOnlyWhenTheFileShrank) {
  const auto keep = [](const std::string&) {};
  const auto as_taken = [](FileStatus&) {};
  const WholeFileCase cases[] = {
      {"unchanged", keep, as_taken, "0123456789", ""},
      {"grown: read to its new end", [](const std::string& p) { std::ofstream(p, std::ios::app) << "abcde"; }, as_taken,
       "0123456789abcde", ""},
      {"truncated in the middle", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 6), 0); }, as_taken,
       "012345", ": file shrank from 10 to 6 bytes during the upload"},
      {"truncated to nothing", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, as_taken, "0123",
       ": file shrank from 10 to 0 bytes during the upload"},
      {"not a regular file", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 6), 0); },
       [](FileStatus& s) { s.regular = false; }, "012345", ""},
      {"a name with controls and a bidirectional override shown as escapes",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 6), 0); }, as_taken, "012345",
       ": file shrank from 10 to 6 bytes during the upload", "a\x1b[2J\xE2\x80\xAEgpj.exe", R"(a\x1b[2J\u202egpj.exe)"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.file(c.file_name, "0123456789");
    const std::string path = dir.at(c.file_name);
    // Opened before the change, which alters the same file in place through its path, so this open
    // descriptor sees the new length.
    Expected<File> file = File::open(path);
    ASSERT_TRUE(file.has_value());
    Expected<FileStatus> status = file->stat();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->regular);
    // Edits only the local status, after the check above has shown that the file really is
    // regular.
    c.at_start(*status);
    // Coarse timestamps must not hide a change made within the same tick.
    ::usleep(10'000);

    WholeFileReader reader(*file, *status);
    std::optional<Error> error;
    EXPECT_EQ(read_through(
                  reader, [&] { c.after_first(path); }, error),
              c.read)
        << c.name;
    // Also stops the test before error is dereferenced below.
    ASSERT_TRUE(error.has_value()) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(error->is_eof()) << c.name << ": " << error->text();
    } else {
      EXPECT_EQ(error->text(), "read " + dir.at(c.shown_name) + c.failure) << c.name;
    }
  }
}

// Files of /proc say 0 bytes, those of /sys a page, whatever they hold.
TEST(WholeFileReaderTest, PseudoFilesAreReadToTheirEnd) {
  for (const std::string path : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    Expected<File> file = File::open(path);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    Expected<FileStatus> status = file->stat();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->regular) << path;
    WholeFileReader reader(*file, *status);
    std::optional<Error> error;
    const std::string content = read_through(
        reader, [] {}, error);
    EXPECT_FALSE(content.empty()) << path;
    // Shows that the recorded size was no guide to the content. A /sys file holding less than its
    // stated page looks just like a shrunken file, yet it must end with a plain end of file.
    EXPECT_NE(static_cast<std::int64_t>(content.size()), status->size) << path;
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_eof()) << path << ": " << error->text();
  }
}

// Only the last character decides: an inner newline does not count, two trailing ones are both
// kept, and an empty message becomes a lone newline.
TEST(LineLoggerTest, OneNewlineAddedOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"Opening file:open -: no such file or directory", "Opening file:open -: no such file or directory\n"},
      {"done\n", "done\n"},
      {"Uploading blob: text\n\n", "Uploading blob: text\n\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      LineLogger log(fds[1]);
      // Nobody reads the pipe yet, so the messages must stay small enough for its buffer or this
      // call would block.
      log.print(c.message);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // Ends when read returns 0, which needs the write end closed first; with it still open, the
    // loop would wait forever once the pipe was empty.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, c.written) << c.message;
  }
}

}  // namespace
}  // namespace fendrel
