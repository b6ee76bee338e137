// Formatting for the pipeline's diagnostic log: durations, the line of one
// message, and the request and response blocks with secrets redacted. Runs
// on the thread that sends the request (a block worker, or the main thread
// for the block list).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/message.h"

namespace fendrel::blobstore {

// A duration in the usual short form: "0s", "250ms", "1.5µs", "4.409s",
// "1m2.5s", "2h0m0s". Trailing zeros of the fraction are dropped.
std::string format_duration(std::chrono::nanoseconds d);

// "[Mon DD HH:MM:SS.ffffff] EVENT: MESSAGE\n" with `now` in local time and
// the day padded with a space ("Aug  6 08:55:16.123456").
std::string format_log_line(std::string_view event, std::string_view message,
                            std::chrono::system_clock::time_point now);

// True when `name` (any case) is on the allow-list whose values the log shows.
bool is_loggable_header(std::string_view name);

// "   NAME: VALUE\n" per field in ascending byte order of the names, values
// outside the allow-list shown as "REDACTED", control characters in names and
// values made visible; "   (no headers)\n" when empty.
std::string format_headers(const http::Headers& headers);

// The request block: "   METHOD SANITIZED-URL\n" and the request headers;
// then, with a response, a rule, "   RESPONSE Status: ..." and its headers,
// with the request's signature redacted wherever they echo it;
// with an error, a rule, "   ERROR:\n" and the error's text.
std::string format_exchange(const http::Request& request, const http::Response* response, const Error* error);

}  // namespace fendrel::blobstore
