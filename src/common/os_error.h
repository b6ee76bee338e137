// Errors of the operating system, worded the way the program reports them:
// the operation, a space, the path, a colon, a space and the system's
// description in lower case, e.g. "open /srv/a.pdf: permission denied". The
// path is shown as visible_text() of common/quote.h writes it (control,
// invisible and bidirectional characters as escapes, a line feed as \n).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace fendrel {

class OsError final : public ErrorInfo {
 public:
  OsError(std::string op, std::string path, int errnum);
  std::string text() const override;

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

// The system's description of `errnum`, in lower case ("no such file or directory").
std::string errno_description(int errnum);

// An OsError for `op` on `path` failing with `errnum`.
Error os_error(std::string op, std::string path, int errnum);

}  // namespace fendrel
