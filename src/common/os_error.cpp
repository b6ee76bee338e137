#include "common/os_error.h"

#include <cstring>
#include <memory>
#include <utility>

#include "common/ascii.h"
#include "common/quote.h"

namespace fendrel {

OsError::OsError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}

// A file name is anybody's text: one holding ESC or U+202E must not steer
// the terminal or disguise itself in the failure line.
std::string OsError::text() const { return op_ + " " + visible_text(path_) + ": " + errno_description(errnum_); }

std::string errno_description(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  return ascii_lower(::strerror_r(errnum, buf, sizeof buf));
}

Error os_error(std::string op, std::string path, int errnum) {
  return Error(std::make_shared<OsError>(std::move(op), std::move(path), errnum));
}

}  // namespace fendrel
