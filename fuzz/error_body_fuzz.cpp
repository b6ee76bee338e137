// The conversion of a refused request into the error the user reads: status,
// reason, headers and body (XML, JSON, HTML or anything else). The input is
// two status bytes, then NUL-separated reason phrase, header lines
// ("Name: value", one per line) and body.
#include <cstdint>
#include <string>

#include "blobstore/error_body.h"
#include "blobstore/errors.h"
#include "blobstore/url.h"
#include "fuzz_check.h"

using namespace fendrel::blobstore;

namespace {

// A signature in the shape the service issues (base64, so it holds "+" and
// "="), as sent and decoded.
constexpr std::string_view kRequestUrl =
    "https://acct.blob.core.windows.net/c/blob?comp=block&blockid=QUFB&sv=2020-10-02&sig=Zm9vQmFy%2BU2VjcmV0%3D";
constexpr std::string_view kSigForms[] = {"Zm9vQmFy%2BU2VjcmV0%3D", "Zm9vQmFy+U2VjcmV0="};

void check_no_signature(const std::string& text) {
  for (auto form : kSigForms) FUZZ_CHECK(text.find(form) == std::string::npos, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto [reason, rest] = fendrel::fuzz::split_at(in, '\0');
  auto [header_text, body] = fendrel::fuzz::split_at(rest, '\0');

  Response response;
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
  auto url = parse_url(kRequestUrl);
  FUZZ_CHECK(url.has_value(), "request URL");
  response.url = *url;

  // What the user would read, on both paths the program takes.
  fendrel::Error raw = make_raw_response_error(response);
  const std::string raw_text = raw.text();
  const std::string converted = convert_operation_error(raw).text();
  FUZZ_CHECK(!converted.empty(), "empty error text");
  check_no_signature(raw_text);
  check_no_signature(converted);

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
