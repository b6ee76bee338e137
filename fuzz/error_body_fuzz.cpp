// The conversion of a refused request into the error the user reads: status,
// reason, headers and body (XML, JSON, HTML or anything else). The text never
// shows the signature in any echoed form, nor a terminal control. The input is
// two status bytes, then NUL-separated reason phrase, header lines
// ("Name: value", one per line) and body.
#include <cstdint>
#include <string>

#include "blobstore/error_body.h"
#include "blobstore/errors.h"
#include "blobstore/json_body.h"
#include "fuzz_check.h"
#include "http/url.h"

using namespace fendrel::blobstore;

namespace {

// A signature in the shape the service issues (base64, so it holds "+" and
// "="), and the forms in which a server or proxy may echo it: as sent,
// decoded, with lower-case escapes, JSON-escaped, as character references.
constexpr std::string_view kRequestUrl =
    "https://acct.blob.core.windows.net/c/blob?comp=block&blockid=QUFB&sv=2020-10-02&sig=Zm9vQmFy%2BU2VjcmV0%3D";
constexpr std::string_view kSigForms[] = {"Zm9vQmFy%2BU2VjcmV0%3D",         "Zm9vQmFy+U2VjcmV0=",
                                          "Zm9vQmFy%2bU2VjcmV0%3d",         "Zm9vQmFy\\u002bU2VjcmV0\\u003d",
                                          "Zm9vQmFy\\u002BU2VjcmV0\\u003D", "Zm9vQmFy&#43;U2VjcmV0&#61;",
                                          "Zm9vQmFy&#x2B;U2VjcmV0&#x3D;",   "Zm9vQmFy&#x2b;U2VjcmV0&#x3d;"};

void check_no_signature(const std::string& text) {
  for (auto form : kSigForms) FUZZ_CHECK(text.find(form) == std::string::npos, text);
}

// Nothing in an error text steers a terminal: no C0 control but tab, line
// feed and the carriage return of a CRLF, no DEL, no C1 control (U+0080 to
// U+009F, or a byte 0x80..0x9F outside a valid UTF-8 sequence).
void check_no_terminal_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool crlf = b == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    FUZZ_CHECK(!((b < 0x20 && b != '\t' && b != '\n' && !crlf) || b == 0x7f), text);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    bool valid = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // Overlong, surrogate and out-of-range forms count as invalid bytes.
    if (valid && n == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 >= 0xA0);
    }
    if (valid && n == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      FUZZ_CHECK(!(b >= 0x80 && b <= 0x9f), text);
      i += 1;
      continue;
    }
    FUZZ_CHECK(!(b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f), text);
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto [reason, rest] = fendrel::fuzz::split_at(in, '\0');
  auto [header_text, body] = fendrel::fuzz::split_at(rest, '\0');

  fendrel::http::Response response;
  response.status = 100 + (data[0] << 8 | data[1]) % 500;
  response.status_text = std::to_string(response.status) + " " + std::string(reason);
  while (!header_text.empty()) {
    auto [line, more] = fendrel::fuzz::split_at(header_text, '\n');
    auto [name, value] = fendrel::fuzz::split_at(line, ':');
    if (!name.empty()) response.headers.add(name, std::string(value));
    header_text = more;
  }
  response.body = std::string(body);
  response.method = "PUT";
  auto url = fendrel::http::parse_url(kRequestUrl);
  FUZZ_CHECK(url.has_value(), "request URL");
  response.url = *url;

  // What the user would read, on both paths the program takes.
  fendrel::Error raw = make_raw_response_error(response);
  const std::string raw_text = raw.text();
  const std::string converted = convert_operation_error(raw).text();
  FUZZ_CHECK(!converted.empty(), "empty error text");
  check_no_signature(raw_text);
  check_no_signature(converted);
  check_no_terminal_controls(raw_text);
  check_no_terminal_controls(converted);

  // The body readers on their own.
  (void)error_code_from_body(body);
  (void)read_xml_error_body(body);
  const std::size_t limit = 4 * body.size() + 64;
  if (auto indented = indent_json(body, limit)) {
    FUZZ_CHECK(indented->size() <= limit, *indented);
    // Indenting is stable: an indented value indents to itself.
    auto twice = indent_json(*indented, 2 * indented->size() + 64);
    FUZZ_CHECK(twice.has_value() && *twice == *indented, *indented);
  }
  return 0;
}
