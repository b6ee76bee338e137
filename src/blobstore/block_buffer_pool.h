// The staged upload's block buffers: a fixed set of equal buffers, allocated
// before the first block is read, that the reading thread fills one at a
// time and the block workers give back once their block is sent. The set
// bounds the upload's memory: a block is read only into a free buffer.
// Shared by the reading thread and the block workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace fendrel::blobstore {

// The size of a transparent huge page on x86_64 and on aarch64 with 4 KiB
// pages. (With 64 KiB pages they are larger and the alignment is just one
// that the page size divides.)
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

struct FreeBlockBuffer {
  void operator()(std::byte* buffer) const;
};
// One block buffer, released with free().
using BlockBuffer = std::unique_ptr<std::byte[], FreeBlockBuffer>;

// A buffer of `size` bytes, not initialised; null when there is no memory
// for it. A buffer of a huge page or more starts on a huge-page boundary and
// asks the kernel to back its whole huge pages with huge pages (where the
// kernel only does so on request, as Debian's default has it): a 1 GiB
// upload then takes a few page faults for its buffers instead of 4096, and
// the kernel's copy of each block out of the page cache and OpenSSL's read
// of it for encryption walk far fewer TLB entries: about 7% less CPU
// (bench/RESULTS.md). Where huge pages are off the hint does nothing. A
// smaller buffer stays plain, so that a small file does not bring in a whole
// huge page.
BlockBuffer allocate_block_buffer(std::size_t size);

class BlockBufferPool {
 public:
  // `count` buffers of `size` bytes each (allocate_block_buffer()). Fails
  // with "allocating COUNT block buffers of SIZE bytes: out of memory" when
  // any of them cannot be had, or when the sizes do not fit this machine's
  // address arithmetic.
  static Expected<std::unique_ptr<BlockBufferPool>> allocate(std::uint64_t count, std::uint64_t size);

  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  std::size_t buffer_size() const { return size_; }

  // A free buffer of buffer_size() bytes; waits until one is given back
  // when none is free.
  std::byte* take();

  // Returns a buffer that take() handed out, from any thread.
  void give_back(std::byte* buffer);

 private:
  BlockBufferPool(std::vector<BlockBuffer> buffers, std::size_t size);

  const std::vector<BlockBuffer> buffers_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable given_back_;
  std::vector<std::byte*> free_;
};

}  // namespace fendrel::blobstore
