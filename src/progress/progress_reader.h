// The one-line progress display, drawn as a side effect of reading the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/reader.h"

namespace fendrel {

// Wraps `inner` (which must outlive the result) so that its reads redraw a
// progress line on standard output: at most about once a second, and once
// more with a line feed when `inner` reports the end. Starts the clock of the
// time estimate now. Reads return exactly what `inner` returned.
std::unique_ptr<Reader> progressReader(Reader& inner, std::int64_t total);

// Which writing of the line a text is: a redraw while reading, which the
// next one covers, or the closing drawing and its line feed at the end.
enum class Drawing { kRedraw, kClosing };

// Where drawings go: each call is one write of the whole text. Failures are
// the sink's own business and never reported.
using OutputSink = std::function<void(std::string_view text, Drawing drawing)>;

// A monotonic clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A sink that writes to `fd` with write(2), one call per text (up to
// PIPE_BUF bytes, which a pipe takes whole or not at all; a longer text in
// such parts), and never holds up the reading: a redraw that `fd` cannot
// take at once is dropped, and a closing text that it does not take within
// kClosingWait too. Whether it can is asked with poll(2), so the flags of
// the descriptor, whose file description standard output shares with the
// shell and other processes, are left alone. A file or a terminal that takes
// the writes gets every text. Errors are ignored, including a closed pipe:
// SIGPIPE is held back for the write instead of ending the process.
OutputSink fd_output(int fd);

// How long a closing text waits for a descriptor that takes nothing (a pipe
// nobody reads, a pager at its first screen).
inline constexpr std::chrono::milliseconds kClosingWait{1000};

// Redraws one line in place: each text is padded with spaces to the widest
// text drawn so far and ends with a carriage return.
class LineDrawer {
 public:
  explicit LineDrawer(OutputSink out) : out_(std::move(out)) {}

  // Writes `text`, padded, followed by "\r" in one write.
  void draw(std::string text, Drawing drawing = Drawing::kRedraw);
  // Closes the line with "\n" in a write of its own (a closing one).
  void finish();

 private:
  OutputSink out_;
  std::size_t widest_ = 0;
};

// The reader behind progressReader, with its clock and output injectable.
// Not thread-safe: one reader thread at a time.
class ProgressReader final : public Reader {
 public:
  // Draws to `out`; the time estimate starts at `clock()` now.
  ProgressReader(Reader& inner, std::int64_t total, MonotonicClock clock, OutputSink out);

  // The inner reader's result, unchanged. Draws at once when no draw time is
  // recorded (first read, or first after the end), after data when a second
  // has passed since the last drawing ended, and at the end of the stream
  // followed by a line feed. Read failures draw nothing.
  ReadResult read(std::span<std::byte> buf) override;

  static constexpr std::chrono::seconds kDrawInterval{1};

 private:
  void draw(Drawing drawing = Drawing::kRedraw);
  void draw_if_due();

  Reader& inner_;
  std::int64_t total_;
  std::int64_t count_ = 0;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  LineDrawer drawer_;
};

}  // namespace fendrel
