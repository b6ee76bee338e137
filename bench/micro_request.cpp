// Per-block work outside the transfer itself: the block ID, and the request
// URL rebuilt from the blob URL with the block's own query keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "blobstore/block_id.h"
#include "http/message.h"
#include "http/url.h"

namespace {

// A blob URL with a SAS as the service gives it.
constexpr std::string_view kBlobUrl =
    "https://account.blob.core.windows.net/uploads/k3ja7qx2mb/report%202026.pdf"
    "?sv=2020-10-02&st=2026-01-01T00%3A00%3A00Z&se=2027-12-31T23%3A59%3A59Z&sr=c&sp=cw&spr=https"
    "&sig=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4MTIzNA%3D%3D";

void BM_BlockId(benchmark::State& state) {
  auto stem = fendrel::blobstore::draw_block_id_stem();
  if (!stem) std::abort();
  std::uint32_t counter = 0;
  for (auto _ : state) {
    std::string id = fendrel::blobstore::make_block_id(*stem, counter++);
    benchmark::DoNotOptimize(id.data());
  }
}
BENCHMARK(BM_BlockId);

// What each Put Block does before it is handed to the pipeline: parse the
// blob URL, decode its query, set comp and blockid, encode it back sorted.
void BM_PutBlockRequestUrl(benchmark::State& state) {
  using namespace fendrel::blobstore;
  auto stem = draw_block_id_stem();
  if (!stem) std::abort();
  std::uint32_t counter = 0;
  for (auto _ : state) {
    auto request = fendrel::http::make_request("PUT", kBlobUrl);
    if (!request) std::abort();
    auto pairs = fendrel::http::parse_form_query(request->url.raw_query.value_or(""));
    fendrel::http::set_query_value(pairs, "comp", "block");
    fendrel::http::set_query_value(pairs, "blockid", make_block_id(*stem, counter++));
    request->url.raw_query = fendrel::http::encode_form_query(std::move(pairs));
    benchmark::DoNotOptimize(request->url.raw_query->data());
  }
}
BENCHMARK(BM_PutBlockRequestUrl);

}  // namespace
