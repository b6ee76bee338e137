#include "cli/whole_file_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/quote.h"

namespace fendrel {

ReadResult WholeFileReader::read(std::span<std::byte> buf) {
  ReadResult got = file_.read(buf);
  count_ += static_cast<std::int64_t>(got.count);
  if (!got.at_eof() || !at_start_.regular || count_ >= at_start_.size) return got;

  // Uploaded as it is, the blob would be short of the file's content, under
  // an identifier computed from the whole file.
  std::int64_t now = count_;
  if (Expected<FileStatus> status = file_.stat(); status) {
    const bool unchanged = status->size == at_start_.size && status->mtime.tv_sec == at_start_.mtime.tv_sec &&
                           status->mtime.tv_nsec == at_start_.mtime.tv_nsec;
    if (unchanged) return got;
    now = std::min(now, status->size);
  }
  return {.count = 0,
          .error = Error::message(fmt::format("read {}: file shrank from {} to {} bytes during the upload",
                                              visible_text(file_.path()), at_start_.size, now))};
}

}  // namespace fendrel
