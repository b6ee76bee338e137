// The run's block settings and its line logger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/line_logger.h"
#include "cli/upload_settings.h"

namespace fendrel {
namespace {

struct SettingsCase {
  std::int64_t size;
  std::int64_t block_size;
  std::int64_t concurrency;
};

class UploadSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UploadSettingsTest, ByFileSize) {
  UploadSettings settings = choose_upload_settings(GetParam().size);
  EXPECT_EQ(settings.block_size, GetParam().block_size);
  EXPECT_EQ(settings.concurrency, GetParam().concurrency);
}

INSTANTIATE_TEST_SUITE_P(Bounds, UploadSettingsTest,
                         ::testing::Values(SettingsCase{0, 1'048'576, 1}, SettingsCase{1, 1'048'576, 1},
                                           SettingsCase{16'777'216, 1'048'576, 1},
                                           SettingsCase{16'777'217, 2'097'152, 2},
                                           SettingsCase{268'435'456, 2'097'152, 2},
                                           SettingsCase{268'435'457, 4'194'304, 4},
                                           SettingsCase{INT64_MAX, 4'194'304, 4}));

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
      log.print(c.message);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, c.written) << c.message;
  }
}

}  // namespace
}  // namespace fendrel
