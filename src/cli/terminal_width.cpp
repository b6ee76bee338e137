/*
 * Asks the terminal driver afresh on each call, so resizes are seen.
 */
#include "cli/terminal_width.h"

#include <sys/ioctl.h>

namespace fendrel {

std::int64_t terminal_width(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace fendrel
