// How the upload is cut into blocks, chosen from the file size.
#pragma once

#include <cstdint>

namespace fendrel {

struct UploadSettings {
  std::int64_t block_size = 0;   // bytes per staged block
  std::int64_t concurrency = 0;  // blocks in flight at once
};

// 1 MiB blocks, one at a time, up to and including 16 MiB; 2 MiB and two up
// to and including 256 MiB; 4 MiB and four above.
UploadSettings choose_upload_settings(std::int64_t file_size);

}  // namespace fendrel
