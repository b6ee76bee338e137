#include "progress/progress_reader.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <limits>
#include <utility>

#include "common/os_error.h"
#include "common/write_all.h"
#include "progress/progress_text.h"

namespace fendrel {
namespace {

// Writes `text` to `fd` as far as `fd` takes it within `wait` (0: only what
// it takes at once); what is not taken in time is dropped: the reading
// thread that draws the line must never wait on a consumer that has
// stopped. SIGPIPE is blocked for the duration so that a closed pipe on
// standard output is just another ignored write error; one raised by this
// write is then discarded.
void write_within(int fd, std::string_view text, std::chrono::milliseconds wait) {
  sigset_t pipe_only, saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const Status written = write_all_within(fd, text, wait, "/dev/stdout");
  const OsError* failure = written ? nullptr : written.error().find<OsError>();
  const bool broken_pipe = failure != nullptr && failure->errnum() == EPIPE;

  if (broken_pipe && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Adds without overflowing: a count this large is unreachable by reading,
// but the display must not misbehave if it were.
std::int64_t saturating_add(std::int64_t count, std::size_t more) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (more > static_cast<std::size_t>(kMax - count)) return kMax;
  return count + static_cast<std::int64_t>(more);
}

}  // namespace

OutputSink fd_output(int fd) {
  return [fd](std::string_view text, Drawing drawing) {
    write_within(fd, text, drawing == Drawing::kClosing ? kClosingWait : std::chrono::milliseconds(0));
  };
}

void LineDrawer::draw(std::string text, Drawing drawing) {
  if (text.size() < widest_) text.append(widest_ - text.size(), ' ');
  widest_ = text.size();
  text += '\r';
  out_(text, drawing);
}

void LineDrawer::finish() { out_("\n", Drawing::kClosing); }

ProgressReader::ProgressReader(Reader& inner, std::int64_t total, MonotonicClock clock, OutputSink out)
    : inner_(inner), total_(total), clock_(std::move(clock)), start_(clock_()), drawer_(std::move(out)) {}

void ProgressReader::draw(Drawing drawing) { drawer_.draw(progress_text(count_, total_, clock_() - start_), drawing); }

void ProgressReader::draw_if_due() {
  if (last_draw_ && clock_() < *last_draw_ + kDrawInterval) return;
  draw();
  // Taken after drawing, so the interval runs from when the line was out.
  last_draw_ = clock_();
}

ReadResult ProgressReader::read(std::span<std::byte> buf) {
  // A draw with no recorded time is not recorded either: the first read
  // that returns data then draws at once instead of a second later.
  if (!last_draw_) draw();

  ReadResult got = inner_.read(buf);
  count_ = saturating_add(count_, got.count);
  if (!got.error && got.count > 0) draw_if_due();
  if (got.at_eof()) {
    draw(Drawing::kClosing);
    drawer_.finish();
    last_draw_.reset();
  }
  return got;
}

std::unique_ptr<Reader> progressReader(Reader& inner, std::int64_t total) {
  return std::make_unique<ProgressReader>(
      inner, total, [] { return std::chrono::steady_clock::now(); }, fd_output(STDOUT_FILENO));
}

}  // namespace fendrel
