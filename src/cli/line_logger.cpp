#include "cli/line_logger.h"

#include <string>

#include "common/write_all.h"

namespace fendrel {

void LineLogger::print(std::string_view message) {
  std::string line(message);
  if (!line.ends_with('\n')) line += '\n';
  std::lock_guard lock(mutex_);
  // A failed write is dropped: there is nowhere left to report it.
  (void)write_all(fd_, line, "/dev/fd/" + std::to_string(fd_));
}

}  // namespace fendrel
