// A sequential byte source, the one interface between the file, the progress
// display and the upload.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/error.h"

namespace fendrel {

// What one read gave: `count` bytes were placed at the start of the buffer,
// and `error` is empty, the end-of-stream marker (Error::eof()), or a failure.
// A read may return bytes together with an error.
struct ReadResult {
  std::size_t count = 0;
  std::optional<Error> error;

  bool at_eof() const { return error && error->is_eof(); }
  bool failed() const { return error && !error->is_eof(); }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. At the end of the stream it returns 0 bytes
  // and Error::eof(); a non-empty buffer never yields 0 bytes and no error.
  virtual ReadResult read(std::span<std::byte> buf) = 0;
};

}  // namespace fendrel
