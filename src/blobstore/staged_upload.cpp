// The staged upload (staged_upload.h): the stream read on the calling thread,
// blocks sent from the workers, the block list from the calling thread.
#include "blobstore/staged_upload.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "blobstore/block_blob_limits.h"
#include "blobstore/block_id.h"
#include "blobstore/http_names.h"
#include "blobstore/errors.h"
#include "blobstore/pipeline.h"
#include "blobstore/redaction_policy.h"
#include "blobstore/response_headers.h"

namespace fendrel::blobstore {
namespace {

constexpr std::int64_t kMinBlockSize = 1 << 20;
constexpr auto kMaxBlocks = static_cast<std::size_t>(kMaxBlocksPerBlob);
constexpr std::string_view kServiceVersion = "2020-10-02";
constexpr std::string_view kBlockListHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlockList>";
constexpr std::string_view kBlockListTail = "</BlockList>";

// A request for `blob_url` whose query is the blob URL's, form-decoded, with
// `own` set over it and written back in sorted form encoding.
Expected<Request> make_blob_request(std::string_view blob_url, std::vector<QueryPair> own) {
  auto request = make_request("PUT", blob_url);
  if (!request) return fail(request.error());
  auto pairs = parse_form_query(request->url.raw_query.value_or(""));
  for (auto& [key, value] : own) set_query_value(pairs, key, std::move(value));
  request->url.raw_query = encode_form_query(std::move(pairs));
  return request;
}

void set_common_headers(Request& request) {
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

Error buffers_out_of_memory(std::uint64_t concurrency, std::uint64_t block_size) {
  return Error::message(fmt::format("allocating {} block buffers of {} bytes: out of memory", concurrency, block_size));
}

// The size of a transparent huge page on x86_64 and on aarch64 with 4 KiB
// pages. (With 64 KiB pages they are larger and the alignment is just one
// that the page size divides.)
constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

struct FreeBlockBuffer {
  void operator()(std::byte* buffer) const { std::free(buffer); }
};
using BlockBuffer = std::unique_ptr<std::byte[], FreeBlockBuffer>;

// A buffer of `size` bytes; null when there is no memory for it. Buffers of
// a huge page or more start on a huge-page boundary and ask the kernel to
// back their whole huge pages with huge pages (where it only does so on
// request, as Debian's default has it): a 1 GiB upload then takes a few
// page faults for its buffers instead of 4096, and the kernel's copy of each
// block out of the page cache and OpenSSL's read of it for encryption walk
// far fewer TLB entries: about 7% less CPU (bench/RESULTS.md). Where huge
// pages are off the hint does nothing. Smaller buffers stay plain, so that a
// small file does not bring in a whole huge page.
BlockBuffer allocate_block_buffer(std::size_t size) {
  if (size < kHugePageSize) return BlockBuffer(static_cast<std::byte*>(std::malloc(size)));
  if (size > SIZE_MAX - kHugePageSize) return nullptr;
  const std::size_t whole_pages = size / kHugePageSize * kHugePageSize;
  const std::size_t rounded = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  BlockBuffer buffer(static_cast<std::byte*>(std::aligned_alloc(kHugePageSize, rounded)));
  if (buffer) (void)::madvise(buffer.get(), whole_pages, MADV_HUGEPAGE);  // a hint; failure changes nothing
  return buffer;
}

// One upload's shared state: buffers, workers, task queue, outstanding count,
// failure slot and cancellation signal. Destroying it raises the signal and
// joins the workers, so no worker touches a buffer after the upload returns.
class Upload {
 public:
  Upload(const BlobClient& blob, std::size_t block_size, std::size_t concurrency)
      : blob_(blob), block_size_(block_size), concurrency_(concurrency) {}

  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  ~Upload() {
    cancel_.raise();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    task_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // Allocates the buffers and starts the workers.
  Status start() {
    const auto out_of_memory = [this] { return buffers_out_of_memory(concurrency_, block_size_); };
    try {
      buffers_.reserve(concurrency_);
      for (std::size_t i = 0; i < concurrency_; ++i) {
        // Not initialised: every byte sent is first read from the stream.
        BlockBuffer buffer = allocate_block_buffer(block_size_);
        if (!buffer) return fail(out_of_memory());
        buffers_.push_back(std::move(buffer));
        free_.push_back(buffers_.back().get());
      }
    } catch (const std::bad_alloc&) {
      return fail(out_of_memory());
    } catch (const std::length_error&) {
      return fail(out_of_memory());
    }
    try {
      workers_.reserve(concurrency_);
      for (std::size_t i = 0; i < concurrency_; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The workers already started are joined by the destructor.
      return fail(Error::message(fmt::format("starting upload workers: {}", e.what())));
    }
    return {};
  }

  Expected<CommitResult> run(Reader& stream, const BlockIdStem& stem) {
    std::uint32_t counter = 0;
    std::vector<std::string> issued;
    for (;;) {
      std::byte* buffer = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (failure_) return fail(*failure_);
        buffer_free_.wait(lock, [this] { return !free_.empty(); });
        buffer = free_.back();
        free_.pop_back();
      }

      std::size_t filled = 0;
      std::optional<Error> read_failure;
      bool ended = false;
      while (filled < block_size_) {
        ReadResult r = stream.read(std::span(buffer + filled, block_size_ - filled));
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
        give_back(buffer);
        std::lock_guard lock(mutex_);
        return fail(failure_ ? *failure_
                             : Error::message(fmt::format("stream longer than {} blocks of {} bytes: {}",
                                                          kMaxBlocks, block_size_, kBlockBlobLimitsText)));
      }
      if (filled > 0) {
        issued.push_back(make_block_id(stem, counter++));
        std::lock_guard lock(mutex_);
        ++outstanding_;
        tasks_.push_back(Task{buffer, filled, issued.back()});
        task_ready_.notify_one();
      } else {
        give_back(buffer);
      }

      if (read_failure) {
        std::lock_guard lock(mutex_);
        return fail(failure_ ? *failure_ : *read_failure);
      }
      if (ended) break;
    }

    {
      std::unique_lock lock(mutex_);
      all_ended_.wait(lock, [this] { return outstanding_ == 0; });
      if (failure_) return fail(*failure_);
    }
    return put_block_list(issued);
  }

 private:
  struct Task {
    std::byte* buffer;
    std::size_t count;
    std::string block_id;
  };

  void give_back(std::byte* buffer) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(buffer);
    }
    buffer_free_.notify_one();
  }

  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        task_ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!cancel_.raised()) {
        if (auto sent = put_block(task); !sent) {
          const bool hopeless = !is_retriable_failure(sent.error());
          Error failure = Error::wrap("write error: ", convert_operation_error(sent.error()));
          {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(failure);  // the first failure is the one reported
          }
          // Refused proxy credentials would be refused to every other block
          // as well, each refusal one more failed login: the blocks in
          // flight are stopped and no other starts.
          if (hopeless) cancel_.raise();
        }
      }
      bool last = false;
      {
        std::lock_guard lock(mutex_);
        free_.push_back(task.buffer);
        last = --outstanding_ == 0;
      }
      buffer_free_.notify_one();
      if (last) all_ended_.notify_all();
    }
  }

  Status put_block(const Task& task) {
    auto request = make_blob_request(blob_.url(), {{"comp", "block"}, {"blockid", task.block_id}});
    if (!request) return fail(request.error());
    attach_body(*request, std::span<const std::byte>(task.buffer, task.count), "application/octet-stream");
    set_common_headers(*request);
    request->cancel = &cancel_;
    auto response = blob_.pipeline().send(*request);
    if (!response) return fail(response.error());
    if (response->status != 201) return fail(make_raw_response_error(std::move(*response)));
    // A header error quotes the value, which could echo the request's query.
    if (Status checked = check_put_block_headers(response->headers); !checked) {
      return fail(Error::message(http::redact_request_secrets(checked.error().text(), response->url, redaction_policy())));
    }
    return {};
  }

  Expected<CommitResult> put_block_list(const std::vector<std::string>& issued) {
    auto committed = [&]() -> Expected<CommitResult> {
      auto request = make_blob_request(blob_.url(), {{"comp", "blocklist"}});
      if (!request) return fail(request.error());
      std::string body = block_list_body(issued);
      attach_body(*request, std::as_bytes(std::span(body)), "application/xml");
      set_common_headers(*request);
      request->cancel = &cancel_;
      auto response = blob_.pipeline().send(*request);
      if (!response) return fail(response.error());
      if (response->status != 201) return fail(make_raw_response_error(std::move(*response)));
      auto result = read_commit_result(response->headers);
      if (!result) return fail(Error::message(http::redact_request_secrets(result.error().text(), response->url, redaction_policy())));
      return result;
    }();
    if (!committed) return fail(convert_operation_error(committed.error()));
    return committed;
  }

  const BlobClient& blob_;
  const std::size_t block_size_;
  const std::size_t concurrency_;
  CancellationSignal cancel_;

  std::vector<BlockBuffer> buffers_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable buffer_free_;
  std::condition_variable task_ready_;
  std::condition_variable all_ended_;
  std::vector<std::byte*> free_;  // the buffer pool
  std::deque<Task> tasks_;
  std::size_t outstanding_ = 0;   // tasks queued or running
  std::optional<Error> failure_;  // the failure slot
  bool closing_ = false;
};

}  // namespace

Expected<CommitResult> upload_staged_blocks(const BlobClient& blob, Reader& stream, std::int64_t block_size,
                                            std::int64_t concurrency) {
  if (concurrency == 0) concurrency = 1;
  if (block_size < kMinBlockSize) block_size = kMinBlockSize;
  if (concurrency < 1) {
    return fail(Error::message(fmt::format("invalid block concurrency {}: must not be negative", concurrency)));
  }
  // Reachable only where size_t is 32 bits wide.
  if (!std::in_range<std::size_t>(block_size) || !std::in_range<std::size_t>(concurrency)) {
    return fail(buffers_out_of_memory(static_cast<std::uint64_t>(concurrency), static_cast<std::uint64_t>(block_size)));
  }
  auto stem = draw_block_id_stem();
  if (!stem) return fail(stem.error());
  Upload upload(blob, static_cast<std::size_t>(block_size), static_cast<std::size_t>(concurrency));
  if (auto started = upload.start(); !started) return fail(started.error());
  return upload.run(stream, *stem);
}

}  // namespace fendrel::blobstore
