#include "cli/run.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "blobstore/blob_client.h"
#include "blobstore/errors.h"
#include "blobstore/pipeline.h"
#include "blobstore/redaction_policy.h"
#include "blobstore/sas.h"
#include "blobstore/staged_upload.h"
#include "build_config.h"
#include "cli/line_logger.h"
#include "cli/upload_settings.h"
#include "cli/whole_file_reader.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/quote.h"
#include "http/ca_bundle.h"
#include "http/proxy.h"
#include "http/url.h"
#include "identifier/identifier.h"
#include "progress/progress_reader.h"

namespace fendrel {
namespace {

// Only a regular file has an end that the run can know before reading it. A
// character device (/dev/zero, /dev/urandom, a terminal) would be read for
// ever by the identifier, and a named pipe or a socket ends only when its
// writer stops: refusing a named pipe before the first read also keeps a
// writer that never stops from holding the run for ever (the identifier
// would read it to its end, only to fail to seek back to its start). A
// block device is refused as well: its status gives no size, and a disk
// read while it is in use is no one file's content. A directory is left to
// the read, which names it.
std::optional<std::string> refusal(const std::string& path, FileKind kind) {
  switch (kind) {
    case FileKind::kCharacterDevice:
    case FileKind::kBlockDevice:
    case FileKind::kNamedPipe:
    case FileKind::kSocket:
      return fmt::format("Stat file:stat {}: is {}; only a regular file can be uploaded\n", visible_text(path),
                         kind_name(kind));
    default: return std::nullopt;
  }
}

// Whether a request to `url` is made over TLS: to an https URL, or through
// an https proxy.
bool uses_tls(const http::Url& url) {
  if (url.scheme == "https") return true;
  Expected<http::ProxyRoute> route = http::ProxySettings::of_process().route_for(url);
  return route && route->proxy && route->proxy->scheme == "https";
}

}  // namespace

std::string container_url(const cli& args) {
  return args.URL.empty() ? std::string(build::kDefaultUploadUrl) : args.URL;
}

std::optional<std::string> expired_sas_note(const Error& error, const std::string& url, bool built_in,
                                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const http::Response* response = nullptr;
  if (auto* service = error.find<blobstore::ServiceError>()) response = &service->response();
  if (auto* raw = error.find<blobstore::RawResponseError>()) response = &raw->response();
  if (response == nullptr || response->status != 403) return std::nullopt;
  Expected<http::Url> parsed = http::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::optional<sys_seconds> expiry = blobstore::sas_expiry(*parsed);
  if (!expiry || *expiry > now) return std::nullopt;
  const sys_days day = floor<days>(*expiry);
  const year_month_day date(day);
  const hh_mm_ss time(*expiry - day);
  const std::string when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                       time.hours().count(), time.minutes().count(), time.seconds().count());
  if (built_in) {
    return fmt::format(
        "The upload address built into fendrelupload expired on {}: ask support for a current "
        "version of fendrelupload.\n",
        when);
  }
  return fmt::format("The signature of the --url value expired on {}: ask support for a new upload URL.\n", when);
}

int run(const cli& args, const http::TransportOptions& transport) {
  const std::string url = container_url(args);
  LineLogger log;

  // A proxy URL that cannot work fails here, in one line, rather than after
  // the file was read and every try of the first block.
  if (Status proxy = http::check_process_proxy(url); !proxy) {
    log.print("Reading proxy settings: " + proxy.error().text() + "\n");
    return 1;
  }

  // Without any CA certificate no https connection can be verified, and a
  // CA variable naming what cannot serve (a named pipe would block the
  // handshake for ever): said here, before anything is sent, rather than as
  // a TLS error after every try of the first block. The proxy may be the
  // one spoken to over TLS.
  if (Expected<http::Url> parsed = http::parse_url(url); parsed && uses_tls(*parsed)) {
    if (Status ca = http::check_ca_certificates_found(); !ca) {
      log.print("Finding CA certificates: " + ca.error().text() + "\n");
      return 1;
    }
  }

  // The file's three prefixes ("Opening file:", "Stat file:", "Calculating
  // file identifier:") are followed directly by the operating system's text,
  // and print() ends the line unless that text already does; every other
  // prefix of the run carries a space and always ends the line itself.
  Expected<File> file = File::open(args.File);
  if (!file) {
    // A socket cannot be opened at all (ENXIO): said as what it is.
    const OsError* os = file.error().find<OsError>();
    std::optional<std::string> refused;
    if (os != nullptr && os->errnum() == ENXIO) {
      if (const Expected<FileKind> kind = path_kind(args.File)) refused = refusal(args.File, *kind);
    }
    if (refused) {
      log.print(*refused);
    } else {
      log.print("Opening file:" + file.error().text());
    }
    return 1;
  }
  Expected<FileStatus> status = file->stat();
  if (!status) {
    log.print("Stat file:" + status.error().text());
    return 1;
  }
  if (auto refused = refusal(args.File, status->kind)) {
    log.print(*refused);
    return 1;
  }
  Expected<std::string> id = fileIndentifier(*file);
  if (!id) {
    log.print("Calculating file identifier:" + id.error().text());
    return 1;
  }
  const std::string name = blob_name(*id, args.File);

  blobstore::PipelineOptions pipeline;
  http::TransportOptions transport_options = transport;
  transport_options.redaction = blobstore::redaction_policy();
  pipeline.transport = http::make_curl_transport(std::move(transport_options));
  // Under a limit of processes its thread may not start: one line, as when
  // the upload's workers cannot start.
  if (Status started = pipeline.transport->started(); !started) {
    log.print("Uploading blob: " + started.error().text() + "\n");
    return 1;
  }
  const blobstore::ContainerClient container(url, blobstore::Pipeline::create(std::move(pipeline)));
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
    if (auto note = expired_sas_note(committed.error(), url, args.URL.empty(), std::chrono::system_clock::now())) {
      log.print(*note);
    }
    return 1;
  }

  log.print("Upload complete; tell support the following upload identifier: " + quote(*id) + "\n");
  file->close();
  return 0;
}

}  // namespace fendrel
