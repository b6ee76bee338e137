// Block IDs of a staged upload: 64 bytes (a random stem, the block's number,
// zeros) in padded standard base64, so every ID has the same 88 characters.
// Made on the main thread as blocks are read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace fendrel::blobstore {

// 16 bytes drawn once per upload, laid out like a version-4 UUID: the high
// nibble of byte 6 is 0100 and the two top bits of byte 8 are 01.
using BlockIdStem = std::array<std::uint8_t, 16>;

// A new stem from the cryptographic random source. Fails only when the
// source does.
Expected<BlockIdStem> draw_block_id_stem();

// `stem` with its version and variant bits set as described above.
BlockIdStem shape_block_id_stem(BlockIdStem stem);

// The base64 text of: `stem`, `counter` big-endian, 44 zero bytes.
std::string make_block_id(const BlockIdStem& stem, std::uint32_t counter);

}  // namespace fendrel::blobstore
