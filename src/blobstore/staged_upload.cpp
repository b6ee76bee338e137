// The staged upload (staged_upload.h): the stream read on the calling thread
// into the block buffers, each block sent as a Put Block by a block worker,
// the block list sent from the calling thread.
#include "blobstore/staged_upload.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blobstore/block_blob_limits.h"
#include "blobstore/block_buffer_pool.h"
#include "blobstore/block_id.h"
#include "blobstore/errors.h"
#include "blobstore/pipeline.h"
#include "blobstore/response_headers.h"
#include "blobstore/worker_pool.h"
#include "http/cancellation.h"
#include "http/message.h"
#include "http/retry.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

constexpr std::int64_t kMinBlockSize = 1 << 20;
constexpr auto kMaxBlocks = static_cast<std::size_t>(kMaxBlocksPerBlob);
constexpr std::string_view kServiceVersion = "2020-10-02";
constexpr std::string_view kBlockListHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlockList>";
constexpr std::string_view kBlockListTail = "</BlockList>";

// A request for `blob_url` whose query is the blob URL's, form-decoded, with
// `own` set over it and written back in sorted form encoding.
Expected<http::Request> make_blob_request(std::string_view blob_url, std::vector<http::QueryPair> own) {
  auto request = http::make_request("PUT", blob_url);
  if (!request) return fail(request.error());
  auto pairs = http::parse_form_query(request->url.raw_query.value_or(""));
  for (auto& [key, value] : own) http::set_query_value(pairs, key, std::move(value));
  request->url.raw_query = http::encode_form_query(std::move(pairs));
  return request;
}

void set_common_headers(http::Request& request) {
  request.headers.set("x-ms-version", std::string(kServiceVersion));
  request.headers.set("Accept", "application/xml");
}

std::string block_list_body(const std::vector<std::string>& block_ids) {
  std::string body(kBlockListHead);
  for (const auto& id : block_ids) {
    body += "<Latest>";
    body += id;
    body += "</Latest>";
  }
  body += kBlockListTail;
  return body;
}

// The failure an upload reports: the first one recorded. Recorded by the
// block workers, read by the calling thread.
class FirstFailure {
 public:
  void record(Error failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  std::optional<Error> get() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
};

// One block read into a buffer of the pool, waiting to be sent.
struct Block {
  std::byte* data;
  std::size_t size;
  std::string id;
};

// One upload: its buffers, its workers, its first failure and the signal
// that stops its requests in flight. Destroying it raises the signal, then
// joins the workers (the last member, so destroyed first): no worker touches
// a buffer after the upload returns.
class Upload {
 public:
  Upload(const BlobClient& blob, std::unique_ptr<BlockBufferPool> buffers)
      : blob_(blob), buffers_(std::move(buffers)) {}

  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  ~Upload() { cancel_.raise(); }

  Status start(std::size_t workers) {
    if (Status started = workers_.start(workers); !started) {
      return fail(Error::wrap("starting upload workers: ", started.error()));
    }
    return {};
  }

  Expected<CommitResult> run(Reader& stream, const BlockIdStem& stem) {
    const std::size_t block_size = buffers_->buffer_size();
    std::uint32_t counter = 0;
    std::vector<std::string> issued;
    for (;;) {
      if (std::optional<Error> failure = failure_.get()) return fail(std::move(*failure));
      std::byte* buffer = buffers_->take();

      std::size_t filled = 0;
      std::optional<Error> read_failure;
      bool ended = false;
      while (filled < block_size) {
        ReadResult r = stream.read(std::span(buffer + filled, block_size - filled));
        filled += r.count;
        if (r.at_eof()) {
          ended = true;
          break;
        }
        if (r.failed()) {
          read_failure = std::move(r.error);
          break;
        }
      }

      if (filled > 0 && issued.size() == kMaxBlocks) {
        // The service would refuse the block list only after every block was
        // sent: for a stream of unknown length that could be hours away.
        buffers_->give_back(buffer);
        return fail(failure_.get().value_or(Error::message(fmt::format("stream longer than {} blocks of {} bytes: {}",
                                                                       kMaxBlocks, block_size, kBlockBlobLimitsText))));
      }
      if (filled > 0) {
        issued.push_back(make_block_id(stem, counter++));
        workers_.submit([this, block = Block{buffer, filled, issued.back()}] { send(block); });
      } else {
        buffers_->give_back(buffer);
      }

      if (read_failure) return fail(failure_.get().value_or(std::move(*read_failure)));
      if (ended) break;
    }

    workers_.wait_idle();
    if (std::optional<Error> failure = failure_.get()) return fail(std::move(*failure));
    return put_block_list(issued);
  }

 private:
  // Sends one block, on a block worker, unless the upload is being stopped;
  // its buffer goes back to the pool whatever the outcome.
  void send(const Block& block) {
    if (!cancel_.raised()) {
      if (Status sent = put_block(block); !sent) {
        const bool hopeless = !http::is_retriable_failure(sent.error());
        failure_.record(Error::wrap("write error: ", convert_operation_error(sent.error())));
        // Refused proxy credentials would be refused to every other block
        // as well, each refusal one more failed login: the blocks in
        // flight are stopped and no other starts.
        if (hopeless) cancel_.raise();
      }
    }
    buffers_->give_back(block.data);
  }

  // A Put of `body` to the blob URL with `own` set over its query. The
  // response when the service answered 201; else the raw response error, or
  // the failure to make or send the request.
  Expected<http::Response> put(std::vector<http::QueryPair> own, std::span<const std::byte> body,
                               std::string_view content_type) {
    auto request = make_blob_request(blob_.url(), std::move(own));
    if (!request) return fail(request.error());
    http::attach_body(*request, body, content_type);
    set_common_headers(*request);
    request->cancel = &cancel_;
    auto response = blob_.pipeline().send(*request);
    if (!response) return fail(response.error());
    if (response->status != 201) return fail(make_raw_response_error(std::move(*response)));
    return response;
  }

  Status put_block(const Block& block) {
    auto response = put({{"comp", "block"}, {"blockid", block.id}}, std::span<const std::byte>(block.data, block.size),
                        "application/octet-stream");
    if (!response) return fail(response.error());
    if (Status checked = check_put_block_headers(response->headers); !checked) {
      return fail(make_response_header_error(checked.error(), response->url));
    }
    return {};
  }

  Expected<CommitResult> put_block_list(const std::vector<std::string>& issued) {
    const std::string body = block_list_body(issued);
    auto committed = [&]() -> Expected<CommitResult> {
      auto response = put({{"comp", "blocklist"}}, std::as_bytes(std::span(body)), "application/xml");
      if (!response) return fail(response.error());
      auto result = read_commit_result(response->headers);
      if (!result) return fail(make_response_header_error(result.error(), response->url));
      return result;
    }();
    if (!committed) return fail(convert_operation_error(committed.error()));
    return committed;
  }

  const BlobClient& blob_;
  http::CancellationSignal cancel_;
  const std::unique_ptr<BlockBufferPool> buffers_;
  FirstFailure failure_;
  WorkerPool workers_;
};

}  // namespace

Expected<CommitResult> upload_staged_blocks(const BlobClient& blob, Reader& stream, std::int64_t block_size,
                                            std::int64_t concurrency) {
  if (concurrency == 0) concurrency = 1;
  if (block_size < kMinBlockSize) block_size = kMinBlockSize;
  if (concurrency < 1) {
    return fail(Error::message(fmt::format("invalid block concurrency {}: must not be negative", concurrency)));
  }
  auto stem = draw_block_id_stem();
  if (!stem) return fail(stem.error());
  // Not initialised: every byte sent is first read from the stream.
  auto buffers =
      BlockBufferPool::allocate(static_cast<std::uint64_t>(concurrency), static_cast<std::uint64_t>(block_size));
  if (!buffers) return fail(buffers.error());
  Upload upload(blob, std::move(*buffers));
  if (Status started = upload.start(static_cast<std::size_t>(concurrency)); !started) return fail(started.error());
  return upload.run(stream, *stem);
}

}  // namespace fendrel::blobstore
