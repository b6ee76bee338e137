// How the upload is cut into blocks, chosen from the file size.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace fendrel {

struct UploadSettings {
  std::int64_t block_size = 0;   // bytes per staged block
  std::int64_t concurrency = 0;  // blocks in flight at once
};

// 1 MiB blocks, one at a time, up to and including 16 MiB; 2 MiB and two up
// to and including 256 MiB; 4 MiB and four above, as long as 50,000 blocks
// hold the file (up to and including 209,715,200,000 bytes). Above that,
// four at a time of the smallest multiple of 4 MiB of which 50,000 blocks
// hold the file: 24 MiB for 1 TiB. A size of 0 (a pipe, a file of /proc)
// gets 1 MiB blocks.
//
// Error, for a file larger than any block blob (above 50,000 blocks of
// 4000 MiB): "file of N bytes is too large: a block blob holds at most 50000
// blocks of at most 4000 MiB (209715200000000 bytes)".
Expected<UploadSettings> choose_upload_settings(std::int64_t file_size);

}  // namespace fendrel
