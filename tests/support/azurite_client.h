// A small client for the local blob storage emulator (Azurite), used by the
// end-to-end tests and the demo to prepare containers and to check what an
// upload left behind. It signs its own requests with the emulator's published
// development account (Shared Key, HMAC-SHA256) and makes service SAS tokens
// for the program under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fendrel::azurite {

// The emulator's well-known development account and key.
inline constexpr std::string_view kAccount = "devstoreaccount1";
inline constexpr std::string_view kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The service version of every request and SAS made here.
inline constexpr std::string_view kServiceVersion = "2020-10-02";

// Where the running emulators listen, as scripts/azurite.sh writes it.
struct EmulatorState {
  std::string http_endpoint;   // http://127.0.0.1:PORT/devstoreaccount1
  std::string https_endpoint;  // https://127.0.0.1:PORT/devstoreaccount1
  std::string ca_file;         // the throw-away CA that signed the HTTPS certificate
};

// Reads the key=value state file. Fails when it is missing or incomplete.
Expected<EmulatorState> read_state(const std::string& path);

// Options of a container SAS (sr=c).
struct SasOptions {
  // sp: "cw" is what the uploader needs; "c" alone lacks write.
  std::string permissions = "cw";
  // spr; empty means "https" for an https endpoint, "https,http" otherwise.
  std::string protocol;
  // Signs something else, so that the service rejects the signature.
  bool wrong_signature = false;
  // Valid until an hour ago.
  bool expired = false;
};

struct Block {
  std::string name;  // the block ID as the service returns it (base64)
  std::int64_t size = 0;
};

struct BlockList {
  std::vector<Block> committed;
  std::vector<Block> uncommitted;
};

class Client {
 public:
  // `endpoint` is the account URL (scheme, 127.0.0.1:PORT, /devstoreaccount1);
  // `ca_file`, when not empty, is the only CA trusted for https.
  explicit Client(std::string endpoint, std::string ca_file = {});

  // Create Container. A container that exists already is an error.
  Status create_container(std::string_view container) const;

  // The container URL with a service SAS as its query, valid for two hours.
  std::string container_url(std::string_view container, const SasOptions& sas = {}) const;

  // Get Blob: the blob's whole content.
  Expected<std::string> get_blob(std::string_view container, std::string_view blob) const;

  // Get Block List with blocklisttype=all.
  Expected<BlockList> get_block_list(std::string_view container, std::string_view blob) const;

  // List Blobs: the names of the committed blobs of the container.
  Expected<std::vector<std::string>> list_blobs(std::string_view container) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  // Sends a Shared Key signed request with an empty body to `path` (below the
  // account, already percent-encoded) with the query pairs `query`.
  Expected<Response> send(std::string_view method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>> query) const;

  std::string endpoint_;
  std::string ca_file_;
};

// Percent-encodes a blob name for a URL path: unreserved bytes and "/" stay.
std::string encode_path(std::string_view name);

}  // namespace fendrel::azurite
