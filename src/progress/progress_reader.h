// The one-line progress display, drawn as a side effect of reading the file.
#pragma once

#include <cstdint>
#include <memory>

#include "common/reader.h"

namespace fendrel {

// Wraps `inner` (which must outlive the result) so that its reads redraw a
// progress line on standard output: at most about once a second, and once
// more with a line feed when `inner` reports the end. Starts the clock of the
// time estimate now. Reads return exactly what `inner` returned.
std::unique_ptr<Reader> progressReader(Reader& inner, std::int64_t total);

}  // namespace fendrel
