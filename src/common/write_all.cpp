#include "common/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "common/os_error.h"

namespace fendrel {
namespace {

using Clock = std::chrono::steady_clock;

// The one loop of both: without a deadline each write takes what it can;
// with one, a part of at most PIPE_BUF bytes goes only once poll(2) says
// there is room for it.
Status write_until(int fd, std::string_view text, std::optional<Clock::time_point> deadline, std::string_view name) {
  while (!text.empty()) {
    std::size_t part = text.size();
    if (deadline) {
      // poll(2) skips a negative descriptor instead of failing on it.
      if (fd < 0) return fail(os_error("write", std::string(name), EBADF));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&room, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(os_error("write", std::string(name), errno));
      if (ready == 0) return fail(os_error("write", std::string(name), ETIME));
      if ((room.revents & POLLNVAL) != 0) return fail(os_error("write", std::string(name), EBADF));
      part = std::min<std::size_t>(part, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, text.data(), part);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("write", std::string(name), errno));
    if (n == 0) return fail(os_error("write", std::string(name), EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::string_view text, std::string_view name) {
  return write_until(fd, text, std::nullopt, name);
}

Status write_all_within(int fd, std::string_view text, std::chrono::milliseconds wait, std::string_view name) {
  return write_until(fd, text, Clock::now() + wait, name);
}

}  // namespace fendrel
