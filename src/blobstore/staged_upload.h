// Uploading a stream as staged blocks committed by one block list. The
// calling (main) thread reads the stream into the block buffers; block
// workers of its own send the blocks; the block list goes from the calling
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blobstore/blob_client.h"
#include "common/error.h"
#include "common/reader.h"

namespace fendrel::blobstore {

// What the service said when it committed the block list. Fields the
// response did not carry stay empty.
struct CommitResult {
  std::optional<std::string> etag;
  std::optional<std::chrono::system_clock::time_point> last_modified;
  std::optional<std::vector<std::byte>> content_md5;
  std::optional<std::vector<std::byte>> content_crc64;
  std::optional<std::string> client_request_id;
  std::optional<std::string> request_id;
  std::optional<std::string> version;
  std::optional<std::string> version_id;
  std::optional<std::chrono::system_clock::time_point> date;
  std::optional<bool> server_encrypted;
  std::optional<std::string> encryption_key_sha256;
  std::optional<std::string> encryption_scope;
};

// Reads `stream` on the calling thread into `concurrency` buffers of
// `block_size` bytes, sends each block as a Put Block from one of
// `concurrency` workers, and after the stream's end commits them in stream
// order with one Put Block List. A block size below 1 MiB becomes 1 MiB and a
// concurrency of 0 becomes 1; a negative concurrency is refused before
// anything is read. No Put Block List is sent after any failure.
//
// A stream with more than 50,000 blocks (block_blob_limits.h) fails as soon
// as the first byte of block 50,001 has been read, with "stream longer than
// 50000 blocks of N bytes: a block blob holds at most 50000 blocks of at most
// 4000 MiB", unless a Put Block has already failed.
Expected<CommitResult> upload_staged_blocks(const BlobClient& blob, Reader& stream, std::int64_t block_size,
                                            std::int64_t concurrency);

}  // namespace fendrel::blobstore
