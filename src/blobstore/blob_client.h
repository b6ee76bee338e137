// The container and the one blob of a run, addressed by URL. Made on the
// main thread; the block workers share a blob client (it only holds the URL
// and the pipeline).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "blobstore/pipeline.h"
#include "common/error.h"

namespace fendrel::blobstore {

class BlobClient;

// The container URL (with its SAS) and the run's one request pipeline.
class ContainerClient {
 public:
  // Records `container_url` unchanged; never fails, parses nothing.
  explicit ContainerClient(std::string container_url, std::shared_ptr<const Pipeline> pipeline = Pipeline::create());

  // The client of blob `blob_name` in this container, sharing the pipeline.
  // Fails only when the container URL cannot be parsed; the error names the
  // fault and never repeats the URL's query.
  Expected<BlobClient> blob_client(std::string_view blob_name) const;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<const Pipeline> pipeline_;
};

class BlobClient {
 public:
  BlobClient(std::string blob_url, std::shared_ptr<const Pipeline> pipeline)
      : url_(std::move(blob_url)), pipeline_(std::move(pipeline)) {}

  // The container URL with "/" and the escaped blob name appended to its path.
  const std::string& url() const { return url_; }
  const Pipeline& pipeline() const { return *pipeline_; }

 private:
  std::string url_;
  std::shared_ptr<const Pipeline> pipeline_;
};

// The blob URL for `blob_name` in the container at `container_url`.
Expected<std::string> make_blob_url(std::string_view container_url, std::string_view blob_name);

}  // namespace fendrel::blobstore
