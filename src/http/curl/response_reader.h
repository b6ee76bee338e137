// Reading a response into a Transfer: the head line by line, the body
// within its bounds, and the Response made of them when the transfer ends.
//
// The two writers are libcurl's callbacks (CURLOPT_HEADERFUNCTION,
// CURLOPT_WRITEFUNCTION, `user` is the Transfer) and run on the driver
// thread; the early answer (early_answer.h) feeds them too, on the caller's
// thread, with a transfer that libcurl no longer drives. No exception
// crosses them: a failure stops the transfer instead (they return less than
// they were given) and leaves its error in callback_failure.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "http/curl/transfer.h"
#include "http/message.h"

namespace fendrel::http::curl {

// How much of a response body is kept, counted after decompression: error
// bodies are a few hundred bytes, and a server that sends more must not be
// able to fill the memory. What lies beyond is read and dropped, up to
// kDroppedBodyLimit more, so that the connection stays usable; past that
// reading stops (body_cut) and the connection is closed.
inline constexpr std::size_t kKeptBodyLimit = 1024 * 1024;
inline constexpr std::uint64_t kDroppedBodyLimit = 16 * 1024 * 1024;

// Body bytes: kept up to kKeptBodyLimit, counted beyond.
size_t write_body(char* data, size_t size, size_t count, void* user);

// One line of a head (interim heads included), at most 1 MiB of them in all.
// A status line starts a new response and forgets the one before; the empty
// line of a final head marks the head complete.
size_t write_header(char* data, size_t size, size_t count, void* user);

// The response of the ended transfer `t`, with `status` as its code and
// `declared_length` the body's Content-Length (-1 when it had none): the
// body's left-out count set, the coding headers dropped when the body was
// decoded, the request's method and URL attached. Takes t.response.
Response finish_response(Transfer& t, long status, curl_off_t declared_length);

// The same for a transfer libcurl ran, with the code and length it read.
Response finish_response(Transfer& t);

}  // namespace fendrel::http::curl
