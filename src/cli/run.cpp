#include "cli/run.h"

#include "blobstore/blob_client.h"
#include "blobstore/staged_upload.h"
#include "build_config.h"
#include "cli/line_logger.h"
#include "cli/upload_settings.h"
#include "cli/whole_file_reader.h"
#include "common/file.h"
#include "common/quote.h"
#include "identifier/identifier.h"
#include "progress/progress_reader.h"

namespace fendrel {

std::string container_url(const cli& args) {
  return args.URL.empty() ? std::string(build::kDefaultUploadUrl) : args.URL;
}

int run(const cli& args) {
  const std::string url = container_url(args);
  LineLogger log;

  // The file system's own texts follow the first three prefixes directly;
  // the last two carry a space and always end the line themselves.
  Expected<File> file = File::open(args.File);
  if (!file) {
    log.print("Opening file:" + file.error().text());
    return 1;
  }
  Expected<FileStatus> status = file->stat();
  if (!status) {
    log.print("Stat file:" + status.error().text());
    return 1;
  }
  Expected<std::string> id = fileIndentifier(*file);
  if (!id) {
    log.print("Calculating file identifier:" + id.error().text());
    return 1;
  }
  const std::string name = blob_name(*id, args.File);

  const blobstore::ContainerClient container(url);
  Expected<blobstore::BlobClient> blob = container.blob_client(name);
  if (!blob) {
    log.print("Creating blob client: " + blob.error().text() + "\n");
    return 1;
  }

  // A file too large for any blob fails here, before the first request.
  const Expected<UploadSettings> settings = choose_upload_settings(status->size);
  if (!settings) {
    log.print("Uploading blob: " + settings.error().text() + "\n");
    return 1;
  }
  WholeFileReader whole_file(*file, *status);
  // The progress clock starts here, after the identifier has been read.
  std::unique_ptr<Reader> progress = progressReader(whole_file, status->size);
  Expected<blobstore::CommitResult> committed =
      blobstore::upload_staged_blocks(*blob, *progress, settings->block_size, settings->concurrency);
  if (!committed) {
    log.print("Uploading blob: " + committed.error().text() + "\n");
    return 1;
  }

  log.print("Upload complete; tell support the following upload identifier: " + quote(*id) + "\n");
  file->close();
  return 0;
}

}  // namespace fendrel
