// The readers of success response headers: base64, RFC 1123 dates (both the
// header reader and the Retry-After reader), booleans, and the whole header
// checks. The input is one header value, then optionally NUL-separated
// "Name: value" lines.
#include <cstdint>
#include <ctime>
#include <string>

#include "blobstore/response_headers.h"
#include "fuzz_check.h"
#include "http/http_date.h"
#include "http/retry.h"

using namespace fendrel::blobstore;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(const std::vector<std::byte>& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = std::to_integer<unsigned>(bytes[i]) << 16 | std::to_integer<unsigned>(bytes[i + 1]) << 8 |
                 std::to_integer<unsigned>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = std::to_integer<unsigned>(bytes[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = std::to_integer<unsigned>(bytes[i]) << 16 | std::to_integer<unsigned>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// "02 Jan 2006 15:04:05" of a time point.
std::string day_and_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d %b %Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [value, header_text] = fendrel::fuzz::split_at(in, '\0');

  if (auto decoded = decode_base64(value)) {
    // Padded base64 is four characters per three bytes; encoding the bytes
    // again gives the same text up to the unused low bits of the last group.
    FUZZ_CHECK(value.size() % 4 == 0, std::string(value));
    const std::string again = encode_base64(*decoded);
    FUZZ_CHECK(again.size() == value.size(), again);
    auto round = decode_base64(again);
    FUZZ_CHECK(round && *round == *decoded, again);
  }

  if (auto date = fendrel::http::parse_rfc1123(value, fendrel::http::kRfc1123Exact)) {
    // The day, month, year and time read are those written, within the
    // clock's range (beyond it the date saturates).
    FUZZ_CHECK(value.size() >= 25, std::string(value));
    const std::string_view year = value.substr(12, 4);
    if (year > "1677" && year < "2262")
      FUZZ_CHECK(value.substr(5, 20) == day_and_time(*date), std::string(value) + " read as " + day_and_time(*date));
  }
  if (auto date = fendrel::http::parse_rfc1123(value, fendrel::http::kRfc1123Tolerant)) (void)day_and_time(*date);
  (void)fendrel::http::retry_after_delay(value, std::chrono::system_clock::now());

  if (auto b = parse_bool(value)) {
    static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    const auto& set = *b ? kTrue : kFalse;
    FUZZ_CHECK(std::find(std::begin(set), std::end(set), value) != std::end(set), std::string(value));
  }

  fendrel::http::Headers headers;
  while (!header_text.empty()) {
    auto [line, more] = fendrel::fuzz::split_at(header_text, '\0');
    auto [name, v] = fendrel::fuzz::split_at(line, ':');
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (!name.empty()) headers.add(name, std::string(v));
    header_text = more;
  }
  (void)check_put_block_headers(headers);
  (void)read_commit_result(headers);
  return 0;
}
