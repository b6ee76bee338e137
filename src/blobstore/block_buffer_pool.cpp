// The block buffers (block_buffer_pool.h): allocated on the calling (main)
// thread; taken there, given back by the block workers.
#include "blobstore/block_buffer_pool.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

namespace fendrel::blobstore {

// Allocates the full set of buffers up front, then lends them out as raw pointers until they come
// back. The vector of owning pointers never changes after construction, so destroying the pool
// frees every buffer, including one still lent out. The free list holds borrowed pointers only and
// is touched under the mutex once the pool is built. A thread calling take() sleeps while that
// list is empty, and give_back() wakes it.
void FreeBlockBuffer::operator()(std::byte* buffer) const { std::free(buffer); }

BlockBuffer allocate_block_buffer(std::size_t size) {
  if (size < kHugePageSize) return BlockBuffer(static_cast<std::byte*>(std::malloc(size)));
  // Keeps the rounding up below from wrapping around to a tiny size.
  if (size > SIZE_MAX - kHugePageSize) return nullptr;
  // For 5 MiB, the hint covers 4 MiB while 6 MiB is allocated: aligned_alloc gets a multiple of
  // the alignment, and the partly used last page is not asked for as a huge one.
  const std::size_t whole_pages = size / kHugePageSize * kHugePageSize;
  const std::size_t rounded = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  BlockBuffer buffer(static_cast<std::byte*>(std::aligned_alloc(kHugePageSize, rounded)));
  if (buffer) (void)::madvise(buffer.get(), whole_pages, MADV_HUGEPAGE);  // a hint; failure changes nothing
  return buffer;
}

Expected<std::unique_ptr<BlockBufferPool>> BlockBufferPool::allocate(std::uint64_t count, std::uint64_t size) {
  const auto out_of_memory = [&] {
    return fail(Error::message(fmt::format("allocating {} block buffers of {} bytes: out of memory", count, size)));
  };
  // Reachable only where size_t is narrower than 64 bits.
  if (!std::in_range<std::size_t>(count) || !std::in_range<std::size_t>(size)) return out_of_memory();
  try {
    std::vector<BlockBuffer> buffers;
    // An absurd count throws here, and the handlers below turn that into the ordinary error.
    buffers.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      BlockBuffer buffer = allocate_block_buffer(static_cast<std::size_t>(size));
      // Returning early frees the buffers made so far, as the vector owns them.
      if (!buffer) return out_of_memory();
      buffers.push_back(std::move(buffer));
    }
    return std::unique_ptr<BlockBufferPool>(new BlockBufferPool(std::move(buffers), static_cast<std::size_t>(size)));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

BlockBufferPool::BlockBufferPool(std::vector<BlockBuffer> buffers, std::size_t size)
    : buffers_(std::move(buffers)), size_(size) {
  // Room for every buffer, so give_back() never reallocates while each is returned once.
  free_.reserve(buffers_.size());
  for (const BlockBuffer& buffer : buffers_) free_.push_back(buffer.get());
}

std::byte* BlockBufferPool::take() {
  std::unique_lock lock(mutex_);
  given_back_.wait(lock, [this] { return !free_.empty(); });
  // Last in, first out: the buffer reused first is the one whose pages were touched most recently.
  std::byte* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void BlockBufferPool::give_back(std::byte* buffer) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(buffer);
  }
  given_back_.notify_one();
}

}  // namespace fendrel::blobstore
