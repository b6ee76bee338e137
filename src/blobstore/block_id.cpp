// Block IDs (block_id.h), on the main thread.
#include "blobstore/block_id.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace fendrel::blobstore {
namespace {

// Builds the IDs of one upload's blocks from a shared random stem and a per-block number. The stem
// is drawn once and passed to every make_block_id() call, so IDs within an upload differ only in
// their counter bytes.
constexpr std::size_t kRawLength = 64;
constexpr std::size_t kEncodedLength = 88;  // 4 * ceil(64 / 3)

}  // namespace

BlockIdStem shape_block_id_stem(BlockIdStem stem) {
  // The low nibble stays random: 0xAB becomes 0x4B.
  stem[6] = static_cast<std::uint8_t>((stem[6] & 0x0F) | 0x40);
  stem[8] = static_cast<std::uint8_t>((stem[8] & 0x3F) | 0x40);
  return stem;
}

Expected<BlockIdStem> draw_block_id_stem() {
  BlockIdStem stem{};
  if (RAND_bytes(stem.data(), static_cast<int>(stem.size())) != 1) {
    char reason[256] = "unknown failure";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    // Drops whatever else is queued, so a later OpenSSL failure on this thread does not report a
    // stale reason.
    ERR_clear_error();
    return fail(Error::message(std::string("reading random bytes: ") + reason));
  }
  return shape_block_id_stem(stem);
}

std::string make_block_id(const BlockIdStem& stem, std::uint32_t counter) {
  std::array<unsigned char, kRawLength> raw{};
  std::copy(stem.begin(), stem.end(), raw.begin());
  // Counter 258 gives the bytes 0, 0, 1, 2; bytes 20 to 63 keep the zeros of the initialiser.
  raw[16] = static_cast<unsigned char>(counter >> 24);
  raw[17] = static_cast<unsigned char>(counter >> 16);
  raw[18] = static_cast<unsigned char>(counter >> 8);
  raw[19] = static_cast<unsigned char>(counter);
  // EVP_EncodeBlock writes the padded text and a terminating NUL.
  std::array<unsigned char, kEncodedLength + 1> text{};
  // The count returned leaves out the NUL, so the string is exactly the 88 characters.
  int written = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
}

}  // namespace fendrel::blobstore
