#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"

namespace fendrel {

Status write_all(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("write", std::string(name), errno));
    if (n == 0) return fail(os_error("write", std::string(name), EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace fendrel
