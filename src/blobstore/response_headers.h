// Reading the headers of a successful Put Block or Put Block List response.
// A header that is absent or empty is skipped; one that is present but not in
// its form fails the operation even though the service accepted it. Runs on
// the thread that sent the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "blobstore/staged_upload.h"
#include "common/error.h"
#include "http/message.h"

namespace fendrel::blobstore {

// Padded base64 in the standard alphabet. The empty text decodes to nothing.
Expected<std::vector<std::byte>> decode_base64(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts "0", "f",
// "F", "FALSE", "false", "False".
Expected<bool> parse_bool(std::string_view text);

// Checks the headers that a Put Block response carries (Content-MD5,
// x-ms-content-crc64, Date, x-ms-request-server-encrypted); keeps nothing.
// Dates must have the exact RFC 1123 form (http/http_date.h,
// kRfc1123Exact); a failure reads
//   reading response header Date: "..." is not a date in the RFC 1123 form
Status check_put_block_headers(const http::Headers& headers);

// The commit result read from a Put Block List response.
Expected<CommitResult> read_commit_result(const http::Headers& headers);

}  // namespace fendrel::blobstore
