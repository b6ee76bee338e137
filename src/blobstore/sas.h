// What a container URL's shared access signature (SAS) says of itself:
// when it expires. Used on the main thread, for the expired-signature line.
#pragma once

#include <chrono>
#include <optional>

#include "http/url.h"

namespace fendrel::blobstore {

// The expiry of the URL's SAS: its "se" value, an ISO 8601 UTC date
// ("2027-12-31", read as its first second) or date and time
// ("2027-12-31T23:59Z", "2027-12-31T23:59:59Z", "2027-12-31T23:59:59.1234567Z").
// nullopt when the query has no "se" or its value does not read so.
std::optional<std::chrono::sys_seconds> sas_expiry(const http::Url& url);

}  // namespace fendrel::blobstore
