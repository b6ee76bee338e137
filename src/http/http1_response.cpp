// Reading an HTTP/1 response from bytes (http1_response.h), on the calling thread.
#include "http/http1_response.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "http/response_head.h"

namespace fendrel::http {
namespace {

// The line at `pos` with its line break ("\n" or "\r\n"), moving `pos`
// past it; nullopt when the bytes end before its line break.
std::optional<std::string_view> next_line(std::string_view bytes, std::size_t& pos) {
  const std::size_t end = bytes.find('\n', pos);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(pos, end + 1 - pos);
  pos = end + 1;
  return line;
}

std::string_view without_line_break(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The last coding of a comma-separated list ("gzip, chunked" gives "chunked").
std::string_view last_coding(std::string_view list) {
  const std::size_t comma = list.rfind(',');
  return trim_header_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// The body's bytes on their way to reader.body, through zlib when coded.
class BodyDecoder {
 public:
  BodyDecoder(const Http1Reader& reader, bool inflate) : reader_(reader), inflating_(inflate) {
    // Windows of 15 bits, with a gzip or zlib header found by zlib itself.
    if (inflating_) ready_ = inflateInit2(&stream_, MAX_WBITS + 32) == Z_OK;
  }
  ~BodyDecoder() {
    if (inflating_ && ready_) inflateEnd(&stream_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // False once the reading is to stop: the reader refused, or the coding is
  // broken. Bytes after the end of a coded stream are ignored.
  bool write(std::string_view bytes) {
    if (!inflating_) return bytes.empty() || reader_.body(bytes);
    if (!ready_) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    while (stream_.avail_in > 0 && !ended_) {
      std::array<char, 16 * 1024> out;
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return false;
      ended_ = status == Z_STREAM_END;
      const std::size_t produced = out.size() - stream_.avail_out;
      if (produced > 0 && !reader_.body(std::string_view(out.data(), produced))) return false;
    }
    return true;
  }

 private:
  const Http1Reader& reader_;
  const bool inflating_;
  bool ready_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

// A chunked body from `pos`: true when its last chunk and trailer ended.
bool read_chunked(std::string_view bytes, std::size_t pos, BodyDecoder& decoder, const Http1Reader& reader) {
  for (;;) {
    const std::optional<std::string_view> size_line = next_line(bytes, pos);
    if (!size_line) return false;
    // Hexadecimal digits, then perhaps ";" and extensions, which are ignored.
    const std::string_view digits = without_line_break(*size_line);
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (error != std::errc() || end == digits.data()) return false;
    const std::string_view rest(end, static_cast<std::size_t>(digits.data() + digits.size() - end));
    if (!rest.empty() && rest.front() != ';' && rest.front() != ' ' && rest.front() != '\t') return false;
    if (size == 0) break;
    const std::size_t available = bytes.size() - pos;
    const std::size_t take = size < available ? static_cast<std::size_t>(size) : available;
    if (!decoder.write(bytes.substr(pos, take))) return false;
    if (take < size) return false;
    pos += take;
    const std::optional<std::string_view> end_of_chunk = next_line(bytes, pos);
    if (!end_of_chunk || !without_line_break(*end_of_chunk).empty()) return false;
  }
  // The trailer: fields up to an empty line.
  for (;;) {
    const std::optional<std::string_view> line = next_line(bytes, pos);
    if (!line) return false;
    if (ends_head(*line)) return true;
    if (!reader.head_line(*line)) return false;
  }
}

}  // namespace

Http1Outcome read_http1_response(std::string_view bytes, const Http1Reader& reader) {
  Http1Outcome outcome;
  std::size_t pos = 0;
  std::string_view transfer_coding;
  std::string_view content_coding;
  long long content_length = -1;  // -1: none
  // The heads: interim (1xx) ones, then the final one.
  for (long status = 0;;) {
    const std::optional<std::string_view> line = next_line(bytes, pos);
    if (!line || !reader.head_line(*line)) return outcome;
    if (std::optional<StatusLine> status_line = read_status_line(*line)) {
      status = status_line->code;
      transfer_coding = content_coding = {};
      content_length = -1;
    } else if (ends_head(*line)) {
      if (status >= 200) {
        outcome.head_whole = true;
        outcome.status = status;
        break;
      }
    } else if (std::optional<HeaderField> field = read_header_field(*line)) {
      if (ascii_equal_ignoring_case(field->name, "Transfer-Encoding")) transfer_coding = last_coding(field->value);
      if (ascii_equal_ignoring_case(field->name, "Content-Encoding")) content_coding = field->value;
      if (ascii_equal_ignoring_case(field->name, "Content-Length")) {
        long long length = -1;
        const auto [end, error] =
            std::from_chars(field->value.data(), field->value.data() + field->value.size(), length);
        if (error == std::errc() && end == field->value.data() + field->value.size() && length >= 0) {
          content_length = length;
        }
      }
    }
  }

  const bool chunked = ascii_equal_ignoring_case(transfer_coding, "chunked");
  if (!chunked) outcome.declared_length = content_length;
  if (outcome.status == 204 || outcome.status == 304) {
    outcome.body_whole = true;
    return outcome;
  }
  const bool coded = reader.decode && !content_coding.empty() && !ascii_equal_ignoring_case(content_coding, "identity");
  const bool known_coding = ascii_equal_ignoring_case(content_coding, "gzip") ||
                            ascii_equal_ignoring_case(content_coding, "x-gzip") ||
                            ascii_equal_ignoring_case(content_coding, "deflate");
  if (coded && !known_coding) return outcome;
  BodyDecoder decoder(reader, coded);
  if (chunked) {
    outcome.body_whole = read_chunked(bytes, pos, decoder, reader);
  } else if (content_length >= 0) {
    const std::size_t wanted = static_cast<std::size_t>(content_length);
    const std::size_t take = std::min(wanted, bytes.size() - pos);
    outcome.body_whole = decoder.write(bytes.substr(pos, take)) && take == wanted;
  } else {
    // Without a length, the body is what came before the connection closed.
    outcome.body_whole = decoder.write(bytes.substr(pos));
  }
  return outcome;
}

}  // namespace fendrel::http
