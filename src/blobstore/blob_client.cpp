// Blob URLs and clients (blob_client.h), on the main thread.
#include "blobstore/blob_client.h"

#include <utility>

#include "http/url.h"

namespace fendrel::blobstore {

ContainerClient::ContainerClient(std::string container_url, std::shared_ptr<const Pipeline> pipeline)
    : url_(std::move(container_url)), pipeline_(std::move(pipeline)) {}

Expected<BlobClient> ContainerClient::blob_client(std::string_view blob_name) const {
  auto blob_url = make_blob_url(url_, blob_name);
  if (!blob_url) return fail(blob_url.error());
  return BlobClient(std::move(*blob_url), pipeline_);
}

Expected<std::string> make_blob_url(std::string_view container_url, std::string_view blob_name) {
  // parse_url's errors never repeat the query, which holds the SAS.
  auto url = http::parse_url(container_url);
  if (!url) return fail(url.error());
  // Work on the decoded path so that an escaped trailing slash ("%2F") counts
  // as one and the container's part is re-encoded by the same rule as the name.
  if (url->path.empty() || url->path.back() != '/') url->path += '/';
  url->path.append(blob_name);
  return http::write_url(*url);
}

}  // namespace fendrel::blobstore
