// Writing a whole text to a file descriptor.
#pragma once

#include <string_view>

#include "common/error.h"

namespace fendrel {

// Writes all of `text` to `fd` with write(2): as many calls as the kernel
// needs to take it, each interrupted call (EINTR) tried again. Stops at the
// first failure, leaving written what the kernel took until then; the error
// is an OsError "write NAME: DESCRIPTION" (common/os_error.h), `name` being
// what the caller's message calls the descriptor ("/dev/stdout"). A write
// that takes nothing without failing would repeat forever, so it fails as
// an input/output error. An empty text makes no call and succeeds.
//
// What a failure means is the caller's: one ignores it, another reports it.
// A descriptor without a reader raises SIGPIPE as usual, which ends the
// process unless the caller ignores or blocks that signal (the error is then
// "broken pipe"). A non-blocking descriptor that would block fails with
// "resource temporarily unavailable".
Status write_all(int fd, std::string_view text, std::string_view name);

}  // namespace fendrel
