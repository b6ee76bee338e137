// The path of a block's bytes from the page cache to the point where the
// socket send takes over, as the upload runs it against the way `curl -T`
// does. The upload reads each 4 MiB block into the next of four block
// buffers (kept for retries), and libcurl then copies it, 256 KiB at a time,
// into its upload buffer through the transport's read callback. curl reads
// the file straight into its one 64 KiB upload buffer. The difference is the
// CPU cost that block buffers add per byte, whatever the transport does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bench_files.h"
#include "common/file.h"

namespace {

constexpr std::size_t kBlock = 4u << 20;
constexpr std::size_t kBuffers = 4;
constexpr std::size_t kCurlUploadBuffer = 64u << 10;
constexpr std::size_t kTransportUploadBuffer = 256u << 10;
// Far larger than the last-level cache, like the files that get 4 MiB blocks.
constexpr std::size_t kFileSize = 256u << 20;

const std::vector<std::byte>& content() {
  static const std::vector<std::byte> bytes = fendrel::bench::random_bytes(kFileSize);
  return bytes;
}

// One open scratch file, read block after block; rewound (outside the timing)
// when it ends.
class BlockSource {
 public:
  BlockSource() : scratch_(content()), file_(open(scratch_.path())) {}

  // Fills `into` completely from the file, in reads of at most `piece`.
  void read_block(benchmark::State& state, std::span<std::byte> into, std::size_t piece) {
    if (offset_ == kFileSize) {
      state.PauseTiming();
      if (!file_.seek(0, fendrel::Whence::kStart)) std::abort();
      offset_ = 0;
      state.ResumeTiming();
    }
    for (std::size_t filled = 0; filled < into.size();) {
      const std::size_t n = std::min(piece, into.size() - filled);
      fendrel::ReadResult got = file_.read(into.subspan(filled, n));
      if (got.error || got.count == 0) std::abort();
      filled += got.count;
    }
    offset_ += into.size();
  }

 private:
  static fendrel::File open(const std::string& path) {
    auto file = fendrel::File::open(path);
    if (!file) std::abort();
    return std::move(*file);
  }

  fendrel::bench::ScratchFile scratch_;
  fendrel::File file_;
  std::size_t offset_ = 0;
};

// Four block buffers, used in turn; touched once so that page faults stay
// out of the figures, as they do after the first blocks of an upload.
std::vector<std::unique_ptr<std::byte[]>> block_buffers() {
  std::vector<std::unique_ptr<std::byte[]>> buffers;
  for (std::size_t i = 0; i < kBuffers; ++i) {
    buffers.emplace_back(new std::byte[kBlock]);
    std::memset(buffers.back().get(), 0, kBlock);
  }
  return buffers;
}

void BM_BlockPathCurlStyle(benchmark::State& state) {
  BlockSource source;
  std::vector<std::byte> upload_buffer(kCurlUploadBuffer);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kBlock; done += kCurlUploadBuffer) {
      source.read_block(state, std::span(upload_buffer), kCurlUploadBuffer);
      benchmark::DoNotOptimize(upload_buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockPathCurlStyle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BlockPathIntoBlockBuffers(benchmark::State& state) {
  BlockSource source;
  auto buffers = block_buffers();
  std::size_t next = 0;
  for (auto _ : state) {
    std::byte* block = buffers[next++ % kBuffers].get();
    source.read_block(state, std::span(block, kBlock), kBlock);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockPathIntoBlockBuffers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BlockPathBlockBuffersThenUploadBuffer(benchmark::State& state) {
  BlockSource source;
  auto buffers = block_buffers();
  std::vector<std::byte> upload_buffer(kTransportUploadBuffer);
  std::size_t next = 0;
  for (auto _ : state) {
    std::byte* block = buffers[next++ % kBuffers].get();
    source.read_block(state, std::span(block, kBlock), kBlock);
    for (std::size_t at = 0; at < kBlock; at += kTransportUploadBuffer) {
      std::memcpy(upload_buffer.data(), block + at, kTransportUploadBuffer);
      benchmark::DoNotOptimize(upload_buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockPathBlockBuffersThenUploadBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
