// Reading an HTTP/1 response from bytes that have already arrived: the
// head (interim heads included) line by line, then the body by its framing
// (chunked, Content-Length, or to the end of the bytes), decoded when asked.
// For an answer that libcurl left unread (curl/early_answer.h); it needs no
// connection and runs on whichever thread calls it.
#pragma once

#include <functional>
#include <string_view>

namespace fendrel::http {

struct Http1Reader {
  // Each line of the head, its line break included, as libcurl's header
  // callback gets them: the status lines, the header fields, the empty line
  // that ends each head, and the chunked body's trailer fields. False stops
  // the reading.
  std::function<bool(std::string_view line)> head_line;
  // The body's bytes, decoded, in pieces. False stops the reading.
  std::function<bool(std::string_view bytes)> body;
  // Whether a gzip (or deflate) content coding is undone, as libcurl does
  // when it was asked to accept gzip; a coding it does not know then leaves
  // the body unread.
  bool decode = false;
};

struct Http1Outcome {
  bool head_whole = false;         // a final (not 1xx) head ended
  long status = 0;                 // of the final head
  long long declared_length = -1;  // its Content-Length, -1 when none or chunked
  bool body_whole = false;         // the body ended as its framing says, and was read
};

// Reads `bytes` as one HTTP/1 response through `reader`. Reading stops at
// the end of the head when the head is not whole, when a callback returns
// false, when the body's framing or coding is broken, or at the end of the
// bytes; the outcome says how far it got.
Http1Outcome read_http1_response(std::string_view bytes, const Http1Reader& reader);

}  // namespace fendrel::http
