// The upload identifier: the short tag a user quotes to support, and the
// first element of the blob's name.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace fendrel {

// Ten lower-case base32 characters: the first 50 bits of the SHA-256 of the
// file's size, its local modification time (RFC 3339, to the second) and its
// content (all of it below 16 MiB, else the first and last 8 MiB), read from
// the handle's current position. On success the handle is back at offset 0.
// Errors are the file's own, unchanged ("EOF" when the file shrank).
Expected<std::string> fileIndentifier(File& file);

// The identifier, "/" and the last element of `path`, cleaned as a path.
std::string blob_name(std::string_view identifier, std::string_view path);

}  // namespace fendrel
