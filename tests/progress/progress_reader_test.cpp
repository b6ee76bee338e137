#include "progress/progress_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "progress/progress_text.h"

namespace fendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One scripted inner read: how long it takes, and what it returns.
struct Step {
  std::chrono::nanoseconds takes;
  std::size_t count;
  std::optional<Error> error;
};

Step data(std::chrono::nanoseconds takes, std::size_t count) { return {takes, count, std::nullopt}; }
Step end(std::chrono::nanoseconds takes = 0ns, std::size_t count = 0) { return {takes, count, Error::eof()}; }

// Drives a ProgressReader with a fake clock, a scripted inner reader and a
// sink that records every write separately.
class ProgressReaderTest : public ::testing::Test, public Reader {
 protected:
  ReadResult read(std::span<std::byte>) override {
    const Step& step = steps_.front();
    now_ += step.takes;
    ReadResult result{.count = step.count, .error = step.error};
    steps_.pop_front();
    return result;
  }

  std::unique_ptr<ProgressReader> make(std::int64_t total) {
    return std::make_unique<ProgressReader>(
        *this, total, [this] { return now_; },
        [this](std::string_view text, Drawing drawing) {
          writes_.emplace_back(text);
          closing_.push_back(drawing == Drawing::kClosing);
          now_ += write_takes_;
        });
  }

  // Reads through `reader` once per step, checking results pass through.
  void run(Reader& reader, std::initializer_list<Step> steps) {
    steps_.assign(steps.begin(), steps.end());
    std::byte buf[16];
    for (const Step& step : steps) {
      ReadResult got = reader.read(buf);
      EXPECT_EQ(got.count, step.count);
      ASSERT_EQ(got.error.has_value(), step.error.has_value());
      if (got.error) {
        EXPECT_EQ(&got.error->info(), &step.error->info()) << "error replaced";
      }
    }
  }

  // The drawing for `count` of `total` read `elapsed` after the start.
  static std::string line(std::int64_t count, std::int64_t total, std::chrono::nanoseconds elapsed) {
    return progress_text(count, total, elapsed) + "\r";
  }

  Clock::time_point now_{};
  std::chrono::nanoseconds write_takes_{0};
  std::deque<Step> steps_;
  std::vector<std::string> writes_;
  std::vector<bool> closing_;  // per write: the closing drawing or line feed
};

TEST_F(ProgressReaderTest, EmptyFileWritesTwoCarriageReturnsAndALineFeed) {
  auto reader = make(0);
  run(*reader, {end()});
  EXPECT_EQ(writes_, (std::vector<std::string>{"\r", "\r", "\n"}));
}

TEST_F(ProgressReaderTest, FirstDataDrawsAtOnceThenAtMostOncePerSecond) {
  auto reader = make(100);
  run(*reader, {
                   data(100ms, 10),  // draws: the first data
                   data(500ms, 10),  // 0.5 s after: no
                   data(499ms, 10),  // 0.999 s after: no
                   data(1ms, 10),    // exactly 1 s after: draws
                   data(999ms, 10),  // no
                   data(2s, 10),     // draws
                   end(1s),          // final drawing, line feed
               });
  EXPECT_EQ(writes_, (std::vector<std::string>{
                         "\r",
                         line(10, 100, 100ms),
                         line(40, 100, 1100ms),
                         line(60, 100, 4099ms),
                         line(60, 100, 5099ms),
                         "\n",
                     }));
  // Only the final drawing and the line feed may wait for the output.
  EXPECT_EQ(closing_, (std::vector<bool>{false, false, false, false, true, true}));
}

TEST_F(ProgressReaderTest, IntervalRunsFromTheEndOfTheDrawing) {
  write_takes_ = 400ms;  // a slow terminal
  auto reader = make(100);
  run(*reader, {
                   data(0ns, 10),    // t=0.4: draws, the drawing ends at 0.8
                   data(700ms, 10),  // 1.5: over 1 s after it began, not after it ended
                   data(300ms, 10),  // 1.8: draws until 2.2
                   end(),            // 2.2
               });
  EXPECT_EQ(writes_, (std::vector<std::string>{
                         "\r",
                         line(10, 100, 400ms),
                         line(30, 100, 1800ms),
                         line(30, 100, 2200ms),
                         "\n",
                     }));
}

TEST_F(ProgressReaderTest, ShorterLinesArePaddedToTheWidestSoFar) {
  // The estimate shrinks from hours to seconds, so the lines get shorter.
  auto reader = make(100'000);
  run(*reader, {data(10s, 1), data(1s, 50'000), data(1s, 49'999), end()});
  ASSERT_EQ(writes_.size(), 6u);
  const std::string first = progress_text(1, 100'000, 10s);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(writes_[i].size(), first.size() + 1) << writes_[i];
  EXPECT_EQ(writes_[4].rfind(progress_text(100'000, 100'000, 12s), 0), 0u) << "final drawing: " << writes_[4];
}

TEST_F(ProgressReaderTest, ReadFailurePassesThroughWithoutDrawingOrLineFeed) {
  auto reader = make(100);
  const Error failure = Error::message("read /x: input/output error");
  run(*reader, {data(0ns, 10), {2s, 5, failure}});
  EXPECT_EQ(writes_, (std::vector<std::string>{"\r", line(10, 100, 0ns)}));
}

TEST_F(ProgressReaderTest, DataWithEndOfFileCountsAndFinishes) {
  auto reader = make(30);
  run(*reader, {data(1s, 10), end(100ms, 20)});
  EXPECT_EQ(writes_, (std::vector<std::string>{"\r", line(10, 30, 1s), line(30, 30, 1100ms), "\n"}));
}

TEST_F(ProgressReaderTest, ReadingAgainAfterTheEndStartsOver) {
  auto reader = make(10);
  run(*reader, {data(1s, 10), end(), end(1s)});
  EXPECT_EQ(writes_, (std::vector<std::string>{"\r", line(10, 10, 1s), line(10, 10, 1s), "\n", line(10, 10, 2s),
                                               line(10, 10, 2s), "\n"}));
}

struct PadCase {
  std::vector<std::string> texts;
  std::vector<std::string> written;
};

TEST(LineDrawerTest, PadsToWidestAndEndsWithCarriageReturn) {
  const PadCase cases[] = {
      {{"", ""}, {"\r", "\r"}},
      {{"aaaaa", "bbb", "c", "dddddd", "ee"}, {"aaaaa\r", "bbb  \r", "c    \r", "dddddd\r", "ee    \r"}},
  };
  for (const PadCase& c : cases) {
    std::vector<std::string> writes;
    LineDrawer drawer([&](std::string_view text, Drawing) { writes.emplace_back(text); });
    for (const std::string& text : c.texts) drawer.draw(text);
    drawer.finish();
    std::vector<std::string> expected = c.written;
    expected.push_back("\n");
    EXPECT_EQ(writes, expected);
  }
}

TEST(FdOutputTest, ClosedPipeIsIgnoredWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  sigset_t before, after, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  fd_output(fds[1])("[====] 1 B/2 B (~1s remaining)\r", Drawing::kRedraw);  // would end the process on SIGPIPE
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  sigpending(&pending);
  ::close(fds[1]);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "signal mask not restored";
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
}

// A pipe that nobody drains (a stuck consumer) never holds up the reading:
// a redraw it cannot take at once is dropped, a closing text waits at most
// kClosingWait. One that is drained in time gets the closing text.
TEST(FdOutputTest, APipeThatIsNotReadHoldsUpNoWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (char byte = 'x'; ::write(fds[1], &byte, 1) == 1;) ++filled;
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);  // blocking again, as standard output is
  const std::string text = "[====] 1 B/2 B (~1s remaining)\r";

  auto started = Clock::now();
  fd_output(fds[1])(text, Drawing::kRedraw);
  EXPECT_LT(Clock::now() - started, 100ms) << "a redraw waited";
  started = Clock::now();
  fd_output(fds[1])(text, Drawing::kClosing);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, kClosingWait - 10ms);
  EXPECT_LT(waited, kClosingWait + 500ms);

  // A consumer that reads everything a moment later: the closing text waits
  // for it and is written whole.
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    std::vector<char> buf(filled);
    std::size_t got = 0;
    while (got < filled) {
      const ssize_t n = ::read(fds[0], buf.data(), filled - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  fd_output(fds[1])(text, Drawing::kClosing);
  reader.join();
  ::close(fds[1]);
  std::string rest;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(rest, text) << "only the last text, whole";
}

// progressReader itself draws on file descriptor 1.
TEST(ProgressReaderFactoryTest, DrawsOnStandardOutput) {
  class Empty final : public Reader {
    ReadResult read(std::span<std::byte>) override { return {.count = 0, .error = Error::eof()}; }
  } empty;
  char path[] = "/tmp/fendrel-progress-XXXXXX";
  int capture = ::mkstemp(path);
  ASSERT_GE(capture, 0);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(capture, STDOUT_FILENO), STDOUT_FILENO);
  std::byte buf[4];
  ReadResult got = progressReader(empty, 0)->read(buf);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(got.at_eof());
  char out[16] = {};
  ssize_t n = ::pread(capture, out, sizeof out, 0);
  ::close(capture);
  ::unlink(path);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0), "\r\r\n");
}

}  // namespace
}  // namespace fendrel
