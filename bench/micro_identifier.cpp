// The identifier hashes a 16 MiB sample of a large file (its first and last
// 8 MiB) read through the file handle; the floor is OpenSSL's SHA-256 of the
// same 16 MiB already in memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "bench_files.h"
#include "common/file.h"
#include "identifier/identifier.h"

namespace {

constexpr std::size_t kHalf = 8u << 20;
constexpr std::size_t kFileSize = 64u << 20;  // sampled: only head and tail are read

const std::vector<std::byte>& content() {
  static const std::vector<std::byte> bytes = fendrel::bench::random_bytes(kFileSize);
  return bytes;
}

void BM_IdentifierOf64MiBFile(benchmark::State& state) {
  fendrel::bench::ScratchFile scratch(content());
  auto file = fendrel::File::open(scratch.path());
  if (!file) std::abort();
  for (auto _ : state) {
    auto id = fendrel::fileIndentifier(*file);
    if (!id) std::abort();
    benchmark::DoNotOptimize(id->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kHalf);
}
BENCHMARK(BM_IdentifierOf64MiBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSslSha256Of16MiBInMemory(benchmark::State& state) {
  // The same bytes the identifier hashes: head and tail, back to back.
  std::vector<std::byte> sample(content().begin(), content().begin() + kHalf);
  sample.insert(sample.end(), content().end() - kHalf, content().end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(sample.data(), sample.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kHalf);
}
BENCHMARK(BM_OpenSslSha256Of16MiBInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
