// Writing a whole text to a file descriptor: without a bound (the run's
// lines, the help) or within a bound (the progress line, which must never
// wait on a consumer that has stopped reading).
#pragma once

#include <chrono>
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

// The same, but never waits on `fd` past `wait` from the call (0: writes
// only what `fd` takes at once). Each part, at most PIPE_BUF bytes, is
// written only once poll(2) says `fd` has room, so a pipe takes it whole
// without blocking; the descriptor's flags are left alone (its file
// description may be shared with other processes). What `fd` has not taken
// when the time is up stays unwritten, and the error is "write NAME: timer
// expired" (ETIME). SIGPIPE is as for write_all.
Status write_all_within(int fd, std::string_view text, std::chrono::milliseconds wait, std::string_view name);

}  // namespace fendrel
