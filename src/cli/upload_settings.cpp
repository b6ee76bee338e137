#include "cli/upload_settings.h"

namespace fendrel {

UploadSettings choose_upload_settings(std::int64_t file_size) {
  UploadSettings settings{.block_size = 1 << 20, .concurrency = 1};
  // Each threshold doubles both values: larger files get larger blocks and
  // more of them in flight, while memory stays at most 16 MiB.
  if (file_size > 16 * (std::int64_t{1} << 20)) {
    settings.block_size *= 2;
    settings.concurrency *= 2;
  }
  if (file_size > 256 * (std::int64_t{1} << 20)) {
    settings.block_size *= 2;
    settings.concurrency *= 2;
  }
  return settings;
}

}  // namespace fendrel
