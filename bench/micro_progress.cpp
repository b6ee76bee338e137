// What the progress reader adds to each 1 MiB read of the upload, against
// the bare read of the file it wraps (page cache) and a bare memory copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bench_files.h"
#include "common/file.h"
#include "progress/progress_reader.h"

namespace {

constexpr std::size_t kRead = 1u << 20;
constexpr std::size_t kFileSize = 64u << 20;

const std::vector<std::byte>& content() {
  static const std::vector<std::byte> bytes = fendrel::bench::random_bytes(kFileSize);
  return bytes;
}

// Reads 1 MiB per iteration from `reader`, rewinding `file` before the end
// so that the end of the stream (which draws and closes the line) never
// comes: this is the steady state of a long upload.
void read_loop(benchmark::State& state, fendrel::Reader& reader, fendrel::File& file) {
  std::vector<std::byte> buffer(kRead);
  std::size_t offset = 0;
  for (auto _ : state) {
    if (offset == kFileSize) {
      state.PauseTiming();
      if (!file.seek(0, fendrel::Whence::kStart)) std::abort();
      offset = 0;
      state.ResumeTiming();
    }
    fendrel::ReadResult got = reader.read(std::span(buffer));
    if (got.error || got.count != kRead) std::abort();
    offset += got.count;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRead));
}

void BM_BareFileRead1MiB(benchmark::State& state) {
  fendrel::bench::ScratchFile scratch(content());
  auto file = fendrel::File::open(scratch.path());
  if (!file) std::abort();
  read_loop(state, *file, *file);
}
BENCHMARK(BM_BareFileRead1MiB)->Unit(benchmark::kMicrosecond);

void BM_ProgressReaderRead1MiB(benchmark::State& state) {
  fendrel::bench::ScratchFile scratch(content());
  auto file = fendrel::File::open(scratch.path());
  if (!file) std::abort();
  // The real clock and a real write per drawing, to /dev/null.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) std::abort();
  fendrel::ProgressReader progress(
      *file, std::int64_t{1} << 40, [] { return std::chrono::steady_clock::now(); }, fendrel::fd_output(null_fd));
  read_loop(state, progress, *file);
  ::close(null_fd);
}
BENCHMARK(BM_ProgressReaderRead1MiB)->Unit(benchmark::kMicrosecond);

// The progress reader's own work per read, with nothing underneath: a reader
// that fills nothing and reports 1 MiB.
class NullReader final : public fendrel::Reader {
 public:
  fendrel::ReadResult read(std::span<std::byte> buf) override { return {buf.size(), std::nullopt}; }
};

void BM_ProgressReaderOverheadPerRead(benchmark::State& state) {
  NullReader null;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) std::abort();
  fendrel::ProgressReader progress(
      null, std::int64_t{1} << 62, [] { return std::chrono::steady_clock::now(); }, fendrel::fd_output(null_fd));
  std::vector<std::byte> buffer(kRead);
  for (auto _ : state) {
    benchmark::DoNotOptimize(progress.read(std::span(buffer)).count);
  }
  ::close(null_fd);
}
BENCHMARK(BM_ProgressReaderOverheadPerRead)->Unit(benchmark::kNanosecond);

}  // namespace
