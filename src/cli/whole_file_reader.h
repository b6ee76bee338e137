// The run's file as the upload reads it: to its end, but refusing to end
// early when the file shrank while it was read.
#pragma once

#include <cstdint>
#include <span>

#include "common/file.h"
#include "common/reader.h"

namespace fendrel {

// Reads `file` (which must outlive the reader) from its current offset.
// `at_start` is the file's status taken before the upload began. A file that
// grows is read to its new end; one that is not regular (a pipe, a device)
// is read to its end whatever its size said.
//
// A regular file whose reads end before `at_start.size` bytes fails the
// read that meets the end: "read PATH: file shrank from N to M bytes during
// the upload", M being the smaller of its size now and the bytes read. The
// one exception is a file whose size and modification time are both still
// as at the start (a file of /sys claims a size that its content never has):
// it changed nothing, so it is read to its end like a pipe.
class WholeFileReader final : public Reader {
 public:
  WholeFileReader(File& file, const FileStatus& at_start) : file_(file), at_start_(at_start) {}

  ReadResult read(std::span<std::byte> buf) override;

 private:
  File& file_;
  FileStatus at_start_;
  std::int64_t count_ = 0;
};

}  // namespace fendrel
