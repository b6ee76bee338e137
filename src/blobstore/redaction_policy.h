// What of a request to the storage service, of its answer and of an
// argument that holds its URL may be shown. A container URL carries a
// shared access signature (SAS) in its query: its "sig" value is the
// secret, and only "api-version" is no secret. The diagnostic log shows the
// values of the headers on an allow-list, none of which carries a secret.
// The HTTP client applies this policy (http/redaction.h) without knowing
// the service; the storage protocol and the command line's echo of an
// argument use it alike. Used on any thread.
#pragma once

#include "http/redaction.h"

namespace fendrel::blobstore {

// The storage service's policy: secret key "sig", shown key
// "api-version", and the log's header allow-list.
const http::RedactionPolicy& redaction_policy();

}  // namespace fendrel::blobstore
