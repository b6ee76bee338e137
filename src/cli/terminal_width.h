// The width of the terminal a descriptor writes to.
#pragma once

#include <cstdint>

namespace fendrel {

// The column count of the terminal on `fd`; 0 when `fd` is not a terminal or
// the terminal reports no width.
std::int64_t terminal_width(int fd);

}  // namespace fendrel
