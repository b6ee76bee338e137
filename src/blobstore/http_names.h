// The names of the HTTP client (src/http/) that the storage protocol is
// written in, taken into this namespace so that its code reads as before.
// The storage protocol uses the HTTP client; the HTTP client knows nothing
// of it.
#pragma once

#include "http/cancellation.h"
#include "http/message.h"
#include "http/redaction.h"
#include "http/retry.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "http/url.h"

namespace fendrel::blobstore {

using http::attach_body;
using http::backoff_delay;
using http::body_left_out_line;
using http::CancellationSignal;
using http::encode_form_query;
using http::encode_path;
using http::Headers;
using http::is_retriable_failure;
using http::is_retriable_status;
using http::is_token;
using http::kLongestRetryAfter;
using http::make_curl_transport;
using http::make_request;
using http::parse_form_query;
using http::parse_url;
using http::QueryPair;
using http::redact_password;
using http::Request;
using http::Response;
using http::retry_after_delay;
using http::RetryPolicy;
using http::set_query_value;
using http::shown_before_query;
using http::Transport;
using http::transport_error;
using http::TransportError;
using http::TransportOptions;
using http::Url;
using http::write_url;

}  // namespace fendrel::blobstore
