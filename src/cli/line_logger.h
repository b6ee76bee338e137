// The run's messages on standard error: no date, no time, no prefix.
#pragma once

#include <mutex>
#include <string_view>

namespace fendrel {

class LineLogger {
 public:
  // Writes to file descriptor `fd` (standard error by default).
  explicit LineLogger(int fd = 2) : fd_(fd) {}

  // Writes `message` in one write (more only when the kernel takes it in
  // parts), with a newline added unless it already ends with one. Safe to
  // call from several threads; write errors are ignored (there is nowhere
  // left to report them).
  void print(std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace fendrel
