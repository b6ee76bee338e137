// The block buffers: where they start, which decides whether the kernel can
// back them with huge pages.
#include "blobstore/block_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fendrel::blobstore {
namespace {

TEST(BlockBuffers, BuffersOfAHugePageOrMoreStartOnAHugePageBoundary) {
  for (const std::size_t size : {kHugePageSize, kHugePageSize + 1, 4 * kHugePageSize + 4096}) {
    SCOPED_TRACE(size);
    BlockBuffer buffer = allocate_block_buffer(size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % kHugePageSize, 0u);
  }
}

}  // namespace
}  // namespace fendrel::blobstore
