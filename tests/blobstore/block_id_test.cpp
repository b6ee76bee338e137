/*
 * Checks the layout of block IDs: a 16-byte stem with some bits forced, a 32-bit counter and zeros
 * up to 64 bytes, written as Base64. Stems are shaped or drawn first, then combined with a
 * counter, and the result is decoded with OpenSSL so that the encoder is not checked against
 * itself.
 */
#include "blobstore/block_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fendrel::blobstore {
namespace {

// The 64 bytes behind a block ID, decoded independently of the encoder.
std::vector<std::uint8_t> decode_id(const std::string& id) {
  // The text's own length is more than enough room: 88 characters decode to 66 bytes, padding
  // included.
  std::vector<std::uint8_t> raw(id.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
  if (n < 0) return {};
  raw.resize(64);  // EVP_DecodeBlock counts the "==" padding as two zero bytes
  return raw;
}

TEST(BlockIdStem, VersionAndVariantBitsAreForcedWhateverTheRandomBytes) {
  struct Case {
    std::uint8_t fill;
    std::uint8_t byte6;
    std::uint8_t byte8;
  };
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xA5 becomes 0x05 | 0x40 = 0x45 and
  // 0x25 | 0x40 = 0x65.
  const Case cases[] = {{0x00, 0x40, 0x40}, {0xFF, 0x4F, 0x7F}, {0xA5, 0x45, 0x65}};
  for (const Case& c : cases) {
    BlockIdStem stem;
    stem.fill(c.fill);
    BlockIdStem shaped = shape_block_id_stem(stem);
    for (std::size_t i = 0; i < shaped.size(); ++i) {
      std::uint8_t want = i == 6 ? c.byte6 : i == 8 ? c.byte8 : c.fill;
      EXPECT_EQ(shaped[i], want) << "fill " << int(c.fill) << " byte " << i;
    }
  }
}

TEST(BlockIdStem, DrawnStemsAreShapedAndDiffer) {
  auto a = draw_block_id_stem();
  auto b = draw_block_id_stem();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& stem : {*a, *b}) {
    EXPECT_EQ(stem[6] & 0xF0, 0x40);
    EXPECT_EQ(stem[8] & 0xC0, 0x40);
  }
}

TEST(MakeBlockId, LayoutIsStemCounterBigEndianThenZeros) {
  BlockIdStem stem;
  for (std::size_t i = 0; i < stem.size(); ++i) stem[i] = static_cast<std::uint8_t>(0xF0 + i);
  stem = shape_block_id_stem(stem);
  const std::uint32_t counters[] = {0, 1, 255, 256, 0x01020304, 0xFFFFFFFF};
  for (std::uint32_t counter : counters) {
    std::string id = make_block_id(stem, counter);
    ASSERT_EQ(id.size(), 88u);
    // Stem and counter fill 20 bytes, or 160 bits, which reach into character 26 at six bits each.
    // From character 27 on there are only zero bits, written as 'A'.
    EXPECT_EQ(id.substr(27), std::string(59, 'A') + "==") << id;
    auto raw = decode_id(id);
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_TRUE(std::equal(stem.begin(), stem.end(), raw.begin()));
    std::uint32_t decoded =
        (std::uint32_t{raw[16]} << 24) | (std::uint32_t{raw[17]} << 16) | (std::uint32_t{raw[18]} << 8) | raw[19];
    EXPECT_EQ(decoded, counter);
    for (std::size_t i = 20; i < 64; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
  }
  // Only the counter's characters vary within one upload.
  EXPECT_EQ(make_block_id(stem, 0).substr(0, 21), make_block_id(stem, 0xFFFFFFFF).substr(0, 21));
}

TEST(MakeBlockId, KnownValue) {
  BlockIdStem stem{};
  stem = shape_block_id_stem(stem);
  EXPECT_EQ(make_block_id(stem, 0x00000102),
            "AAAAAAAAQABAAAAAAAAAAAAAAQIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
}

}  // namespace
}  // namespace fendrel::blobstore
