// Checking success headers (response_headers.h), on the thread that sent the request.
#include "blobstore/response_headers.h"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/quote.h"

namespace fendrel::blobstore {
namespace {

using std::chrono::system_clock;

// Turns the headers of an accepted request into typed values, or into one error that names the
// header at fault. An absent or empty header is filtered out by present, so the parsers only see
// values that were sent. read_header passes such a value to a parser and wraps its error, while
// read_text copies text that has no form to check. The first header that fails ends the reading,
// and nothing is kept between calls.
constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The decimal number in text[pos, pos + width), all digits, or nullopt.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t width) {
  // There is no bounds check here: the caller must make sure that pos + width lies within the
  // text. The callers ask for at most four digits, so the int cannot overflow.
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

Error date_error(std::string_view text) {
  return Error::message(fmt::format("{} is not a date in the RFC 1123 form", quote(text)));
}

// Maps a character to its six bits: 'A' gives 0, 'a' gives 26, '0' gives 52. Everything else gives
// -1, "=" included, so the decoder has to deal with padding before it asks.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of header `name`, or nullopt when it is absent or empty.
std::optional<std::string_view> present(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Error header_error(std::string_view name, const Error& cause) {
  return Error::wrap(fmt::format("reading response header {}: ", name), cause);
}

// Parses header `name` with `parse` into `out` when it is present.
template <class T, class Parse>
Status read_header(const http::Headers& headers, std::string_view name, Parse parse, std::optional<T>* out) {
  auto value = present(headers, name);
  if (!value) return {};
  auto parsed = parse(*value);
  if (!parsed) return fail(header_error(name, parsed.error()));
  // Reached only after a successful parse, so a bad value leaves the target as it was. A null
  // target means the form is checked and the value dropped.
  if (out != nullptr) *out = std::move(*parsed);
  return {};
}

void read_text(const http::Headers& headers, std::string_view name, std::optional<std::string>& out) {
  if (auto value = present(headers, name)) out = std::string(*value);
}

}  // namespace

Expected<system_clock::time_point> parse_rfc1123_date(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 " is 26 characters; the zone follows.
  constexpr std::size_t kFixed = 26;
  // That is 29 to 31 characters, for a zone of three to five letters. The check comes first
  // because the fixed positions read below rely on this length.
  if (text.size() < kFixed + 3 || text.size() > kFixed + 5) return fail(date_error(text));
  std::string_view day_name = text.substr(0, 3);
  bool known_day = false;
  // Only membership counts: the name is not compared with the date, so "Tue, 02 Jan 2006" passes
  // although that day was a Monday.
  for (auto name : kDayNames) known_day = known_day || name == day_name;
  if (!known_day || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail(date_error(text));
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i] == text.substr(8, 3)) month = i + 1;
  }
  auto day = digits_at(text, 5, 2);
  auto year = digits_at(text, 12, 4);
  auto hour = digits_at(text, 17, 2);
  auto minute = digits_at(text, 20, 2);
  auto second = digits_at(text, 23, 2);
  if (month == 0 || !day || !year || !hour || !minute || !second) return fail(date_error(text));
  for (char c : text.substr(kFixed)) {
    if (!is_upper(c)) return fail(date_error(text));
  }
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows the lengths of months and leap years, so 30 Feb is refused. A leap second, written
  // as 60, is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return fail(date_error(text));
  const auto when = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                    std::chrono::seconds(*second);
  // The clock's nanoseconds reach only the years 1677 to 2262; a date beyond
  // them saturates instead of overflowing.
  if (when >= std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max())) return system_clock::time_point::max();
  // floor and ceil round towards the inside of the clock's range, so the bounds themselves convert
  // to its finer unit without overflow. A date in the year 1600 gives min(), one in the year 3000
  // gives max().
  if (when <= std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min())) return system_clock::time_point::min();
  return system_clock::time_point(when);
}

Expected<std::vector<std::byte>> decode_base64(std::string_view text) {
  auto illegal = [](std::size_t at) {
    return fail(Error::message(fmt::format("illegal base64 data at input byte {}", at)));
  };
  // Whole groups of four are required, and the error points at the start of the incomplete one:
  // six characters report byte 4.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // "=" may only end the last group, in its third and fourth places.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        // Padding shifts in six zero bits, so that the characters before it keep their places in
        // the 24-bit group.
        group <<= 6;
        continue;
      }
      int v = base64_value(c);
      if (v < 0 || padding > 0) return illegal(i + j);
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // "QUI=" has the values 16, 20 and 8 and one padding, which makes the group 0x414200: 0x41 and
    // 0x42 are written and the third byte is left out. The casts keep the low eight bits.
    out.push_back(static_cast<std::byte>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::byte>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::byte>(group));
  }
  return out;
}

Expected<bool> parse_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(Error::message(fmt::format("{} is not a boolean", quote(text))));
}

Status check_put_block_headers(const http::Headers& headers) {
  CommitResult ignored;
  if (auto s = read_header(headers, "Content-MD5", decode_base64, &ignored.content_md5); !s) return s;
  if (auto s = read_header(headers, "x-ms-content-crc64", decode_base64, &ignored.content_crc64); !s) return s;
  if (auto s = read_header(headers, "Date", parse_rfc1123_date, &ignored.date); !s) return s;
  return read_header(headers, "x-ms-request-server-encrypted", parse_bool, &ignored.server_encrypted);
}

Expected<CommitResult> read_commit_result(const http::Headers& headers) {
  // Filled as the headers are read, but a failure returns the error alone, so the caller never
  // sees a half-filled result.
  CommitResult result;
  read_text(headers, "ETag", result.etag);
  if (auto s = read_header(headers, "Last-Modified", parse_rfc1123_date, &result.last_modified); !s) {
    return fail(s.error());
  }
  if (auto s = read_header(headers, "Content-MD5", decode_base64, &result.content_md5); !s) return fail(s.error());
  if (auto s = read_header(headers, "x-ms-content-crc64", decode_base64, &result.content_crc64); !s) {
    return fail(s.error());
  }
  read_text(headers, "x-ms-client-request-id", result.client_request_id);
  read_text(headers, "x-ms-request-id", result.request_id);
  read_text(headers, "x-ms-version", result.version);
  read_text(headers, "x-ms-version-id", result.version_id);
  if (auto s = read_header(headers, "Date", parse_rfc1123_date, &result.date); !s) return fail(s.error());
  if (auto s = read_header(headers, "x-ms-request-server-encrypted", parse_bool, &result.server_encrypted); !s) {
    return fail(s.error());
  }
  read_text(headers, "x-ms-encryption-key-sha256", result.encryption_key_sha256);
  read_text(headers, "x-ms-encryption-scope", result.encryption_scope);
  return result;
}

}  // namespace fendrel::blobstore
