#include "common/os_error.h"

#include <cstring>
#include <memory>
#include <utility>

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
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error os_error(std::string op, std::string path, int errnum) {
  return Error(std::make_shared<OsError>(std::move(op), std::move(path), errnum));
}

}  // namespace fendrel
