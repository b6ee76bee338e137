#include "cli/line_logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace fendrel {

void LineLogger::print(std::string_view message) {
  std::string line(message);
  if (!line.ends_with('\n')) line += '\n';
  std::lock_guard lock(mutex_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace fendrel
