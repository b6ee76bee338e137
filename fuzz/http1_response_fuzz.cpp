// The HTTP/1 reader of an answer that libcurl left unread: any bytes, read
// with and without undoing the content coding. The first byte chooses
// whether to decode; the rest are the bytes that arrived.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/http1_response.h"

using namespace fendrel::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool decode = (data[0] & 1) != 0;

  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  Http1Reader reader;
  reader.head_line = [&](std::string_view line) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', std::string(line));
    head_bytes += line.size();
    return true;
  };
  // A decoded body may be far larger than the bytes (a gzip bomb): the
  // transport's writer stops it, and so does this one.
  reader.body = [&](std::string_view piece) {
    body_bytes += piece.size();
    return body_bytes <= 64 * 1024 * 1024;
  };
  reader.decode = decode;
  const Http1Outcome outcome = read_http1_response(in, reader);

  FUZZ_CHECK(head_bytes <= in.size(), std::to_string(head_bytes));
  FUZZ_CHECK(!outcome.body_whole || outcome.head_whole, "a whole body without a whole head");
  FUZZ_CHECK(outcome.head_whole || outcome.status == 0, std::to_string(outcome.status));
  if (!decode) FUZZ_CHECK(body_bytes + head_bytes <= in.size(), std::to_string(body_bytes));
  return 0;
}
