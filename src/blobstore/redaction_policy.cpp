// The storage service's redaction policy (redaction_policy.h); any thread.
#include "blobstore/redaction_policy.h"

namespace fendrel::blobstore {

// The pipeline gives this one policy both to the URL sanitizer for its log lines and to the
// default curl transport, so a change here affects both. shown_headers is a list of names to show,
// not to hide: authorization and cookie are absent from it, and a new header has to be added by
// name.
const http::RedactionPolicy& redaction_policy() {
  // Built on the first call; C++ makes that initialization happen once even when several threads
  // arrive together, and the reference stays valid afterwards.
  static const http::RedactionPolicy kPolicy{
      .secret_query_keys = std::vector<std::string>{"sig"},
      .shown_query_key = "api-version",
      .shown_headers = {"accept",
                        "cache-control",
                        "connection",
                        "content-length",
                        "content-type",
                        "date",
                        "etag",
                        "expires",
                        "if-match",
                        "if-modified-since",
                        "if-none-match",
                        "if-unmodified-since",
                        "last-modified",
                        "ms-cv",
                        "pragma",
                        "request-id",
                        "retry-after",
                        "server",
                        "traceparent",
                        "transfer-encoding",
                        "user-agent",
                        "www-authenticate",
                        "x-ms-request-id",
                        "x-ms-client-request-id",
                        "x-ms-return-client-request-id"},
  };
  return kPolicy;
}

}  // namespace fendrel::blobstore
