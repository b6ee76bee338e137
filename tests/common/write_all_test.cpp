// Writing a whole text to a descriptor: every kind of descriptor the program
// writes to, and the failures each caller decides about.
#include "common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace fendrel {
namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int which) {
    ::close(fds[which]);
    fds[which] = -1;
  }
  // Everything until the write end is closed.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int fds[2] = {-1, -1};
};

void ignore_signal(int) {}

struct WriteCase {
  std::string name;
  std::string text;
  // Makes the descriptor to write to; `pipe` is fresh for each case.
  std::function<int(Pipe& pipe)> descriptor;
  std::string error;  // empty: the whole text arrives at the pipe's read end
};

class WriteAllTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  // A broken pipe is this test's error to see, not the end of the test binary.
  void SetUp() override { saved_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, saved_); }

 private:
  void (*saved_)(int) = nullptr;
};

TEST_P(WriteAllTest, WritesEverythingOrSaysWhy) {
  const WriteCase& c = GetParam();
  Pipe pipe;
  const int fd = c.descriptor(pipe);
  std::string got;
  std::thread reader;
  if (c.error.empty()) {
    reader = std::thread([&] { got = pipe.drain(); });
  }
  const Status written = write_all(fd, c.text, "/dev/stdout");
  if (c.error.empty()) {
    ASSERT_TRUE(written) << written.error().text();
    pipe.close_end(1);
    reader.join();
    EXPECT_EQ(got.size(), c.text.size());
    EXPECT_EQ(got, c.text);
  } else {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
  }
}

// The pipe's write end; the test reads the other end meanwhile.
int write_end(Pipe& pipe) { return pipe.fds[1]; }

// A text several times a pipe's buffer: taken in many parts.
const std::string kLarge = [] {
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += std::to_string(i) + ' ';
  return text;
}();

INSTANTIATE_TEST_SUITE_P(Cases, WriteAllTest,
                         ::testing::Values(WriteCase{"Line", "Upload complete\n", write_end, ""},
                                           WriteCase{"LargerThanThePipe", kLarge, write_end, ""},
                                           WriteCase{"EmptyTextMakesNoCall", "", [](Pipe&) { return -1; }, ""},
                                           WriteCase{"ClosedDescriptor", "x", [](Pipe&) { return -1; },
                                                     "write /dev/stdout: bad file descriptor"},
                                           WriteCase{"ReadEnd", "x", [](Pipe& pipe) { return pipe.fds[0]; },
                                                     "write /dev/stdout: bad file descriptor"},
                                           WriteCase{"NoReader", "x",
                                                     [](Pipe& pipe) {
                                                       pipe.close_end(0);
                                                       return pipe.fds[1];
                                                     },
                                                     "write /dev/stdout: broken pipe"},
                                           // A full pipe in non-blocking mode takes nothing more.
                                           WriteCase{"WouldBlock", kLarge,
                                                     [](Pipe& pipe) {
                                                       ::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
                                                       return pipe.fds[1];
                                                     },
                                                     "write /dev/stdout: resource temporarily unavailable"}),
                         [](const auto& param_info) { return param_info.param.name; });

// Within a bound: a pipe that is read takes everything; one that nobody
// reads takes what fits and the rest is dropped when the time is up, however
// much is left; a closed descriptor fails at once.
TEST(WriteAllWithinTest, NeverWaitsPastTheBound) {
  {
    Pipe pipe;
    std::string got;
    std::thread reader([&] { got = pipe.drain(); });
    const Status written = write_all_within(pipe.fds[1], kLarge, std::chrono::seconds(10), "/dev/stdout");
    pipe.close_end(1);
    reader.join();
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(got, kLarge);
  }
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    Pipe pipe;
    const auto start = std::chrono::steady_clock::now();
    const Status written = write_all_within(pipe.fds[1], kLarge, wait, "/dev/stdout");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write /dev/stdout: timer expired");
    EXPECT_LT(took, wait + std::chrono::seconds(2));
    // The pipe's read end still sees whole parts only.
    ::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(n % PIPE_BUF, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), kLarge.substr(0, static_cast<std::size_t>(n)));
  }
  for (const bool negative : {true, false}) {
    int fd = -1;
    if (!negative) {
      Pipe pipe;
      fd = pipe.fds[1];
    }  // closed here: a number that names nothing now
    const Status closed = write_all_within(fd, "x", std::chrono::milliseconds(100), "/dev/stdout");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "write /dev/stdout: bad file descriptor");
  }
}

// A signal that interrupts a write blocked on a full pipe is no failure: the
// write goes on once the reader reads again.
TEST(WriteAllInterruptedTest, GoesOnAfterASignal) {
  struct sigaction handler {};
  struct sigaction saved {};
  handler.sa_handler = ignore_signal;  // no SA_RESTART: the blocked write returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);
  Pipe pipe;
  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    // The writer has filled the pipe by now and waits in write(2).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(writer, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = pipe.drain();
  });
  const Status written = write_all(pipe.fds[1], kLarge, "/dev/stdout");
  pipe.close_end(1);
  reader.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(got, kLarge);
}

}  // namespace
}  // namespace fendrel
