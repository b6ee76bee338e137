// What one block blob can hold (service version 2020-10-02). Header only: the
// upload settings, chosen before the blob storage library is involved, obey
// the same limits as the staged upload.
#pragma once

#include <cstdint>
#include <string_view>

namespace fendrel::blobstore {

// At most this many blocks are committed to one blob ...
inline constexpr std::int64_t kMaxBlocksPerBlob = 50'000;
// ... each of at most this many bytes (4000 MiB) ...
inline constexpr std::int64_t kMaxBlockSize = std::int64_t{4000} << 20;
// ... so no blob is larger than this (209,715,200,000,000 bytes).
inline constexpr std::int64_t kMaxBlobSize = kMaxBlocksPerBlob * kMaxBlockSize;

// Ends every message about these limits.
inline constexpr std::string_view kBlockBlobLimitsText = "a block blob holds at most 50000 blocks of at most 4000 MiB";

}  // namespace fendrel::blobstore
