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

// A date in the RFC 1123 form, "Mon, 02 Jan 2006 15:04:05 GMT": day name,
// comma, two-digit day, month name, four-digit year, hh:mm:ss, a zone
// abbreviation of three to five upper-case letters. The time is read as UTC
// whatever the abbreviation (the service always sends GMT).
Expected<std::chrono::system_clock::time_point> parse_rfc1123_date(std::string_view text);

// Padded base64 in the standard alphabet. The empty text decodes to nothing.
Expected<std::vector<std::byte>> decode_base64(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts "0", "f",
// "F", "FALSE", "false", "False".
Expected<bool> parse_bool(std::string_view text);

// Checks the headers that a Put Block response carries (Content-MD5,
// x-ms-content-crc64, Date, x-ms-request-server-encrypted); keeps nothing.
Status check_put_block_headers(const http::Headers& headers);

// The commit result read from a Put Block List response.
Expected<CommitResult> read_commit_result(const http::Headers& headers);

}  // namespace fendrel::blobstore
