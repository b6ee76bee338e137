#include "cli/upload_settings.h"

#include <fmt/format.h>

#include "blobstore/block_blob_limits.h"

namespace fendrel {

using blobstore::kBlockBlobLimitsText;
using blobstore::kMaxBlobSize;
using blobstore::kMaxBlocksPerBlob;

Expected<UploadSettings> choose_upload_settings(std::int64_t file_size) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  UploadSettings settings{.block_size = kMiB, .concurrency = 1};
  // Each threshold doubles both values: larger files get larger blocks and
  // more of them in flight, while memory stays at most 16 MiB.
  if (file_size > 16 * kMiB) {
    settings.block_size *= 2;
    settings.concurrency *= 2;
  }
  if (file_size > 256 * kMiB) {
    settings.block_size *= 2;
    settings.concurrency *= 2;
  }
  // The service commits at most 50,000 blocks to a blob; with 4 MiB blocks a
  // larger file would be refused only at its block list, hours later. Such a
  // file gets the smallest blocks that keep the count within the limit, in
  // steps of 4 MiB, and memory grows with them (4 × 24 MiB for 1 TiB).
  constexpr std::int64_t kStep = 4 * kMiB;
  constexpr std::int64_t kLargestWithStep = kMaxBlocksPerBlob * kStep;
  if (file_size > kMaxBlobSize) {
    return fail(Error::message(
        fmt::format("file of {} bytes is too large: {} ({} bytes)", file_size, kBlockBlobLimitsText, kMaxBlobSize)));
  }
  if (file_size > kLargestWithStep) {
    // Rounded up without overflow; at most 1000 steps here.
    settings.block_size = ((file_size - 1) / kLargestWithStep + 1) * kStep;
  }
  return settings;
}

}  // namespace fendrel
