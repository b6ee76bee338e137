// The diagnostic log's text (diagnostic_log.h), on the thread that sends.
#include "blobstore/diagnostic_log.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "blobstore/redaction_policy.h"
#include "common/quote.h"
#include "http/redaction.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

// Turns durations, messages and whole request/response exchanges into log text. The functions keep
// no state between calls and return strings, leaving the writing to their caller.
// format_exchange() puts the request and response headers through format_headers(), which hides
// values by header name, and then redacts the response block again using the request's URL.
// Durations are built from their last character to their first, because digits fall out of
// repeated division in that order.
constexpr std::string_view kRule =
    "   --------------------------------------------------------------------------------\n";

// Appends, reversed, the fraction of v / 10^prec without its trailing zeros
// (and without the point when the fraction is zero); returns the integer part.
std::uint64_t put_fraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Zeros are skipped only until the first other digit. With v = 1050000 and prec = 6, four
    // zeros are dropped, then 5 and 0 are kept, giving "50." reversed and 1 returned: 1.05 in the
    // end.
    print = print || digit != '0';
    if (print) digits.push_back(digit);
    v /= 10;
  }
  if (print) digits.push_back('.');
  out.append(digits);  // reversed: the caller reverses the whole text
  return v;
}

void put_int(std::string& out, std::uint64_t v) {
  // Runs at least once, so zero still gives a digit, as the seconds of "1m0s" need.
  do {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negating as unsigned also works for the most negative count, whose positive value does not fit
  // in int64_t.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  // Built back to front, then reversed.
  std::string out;
  if (u < 1'000'000'000) {
    // Zero has no natural unit; without this it would come out as "0ns".
    if (u == 0) return "0s";
    out.push_back('s');
    int prec;
    if (u < 1'000) {
      // The precision is the number of decimal digits between nanoseconds and the chosen unit, so
      // whole nanoseconds have no fraction.
      prec = 0;
      out.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      out.append("\xB5\xC2");  // "µ", reversed
    } else {
      prec = 6;
      out.push_back('m');
    }
    u = put_fraction(out, u, prec);
    put_int(out, u);
  } else {
    out.push_back('s');
    // 62500000000 leaves "5." here and returns 62; 62 % 60 gives the 2 and 62 / 60 the minute,
    // which reverses to "1m2.5s".
    u = put_fraction(out, u, 9);
    put_int(out, u % 60);
    u /= 60;
    // A larger unit appears only when it is not zero, but the smaller ones then stay even at zero:
    // 7200 seconds is "2h0m0s".
    if (u > 0) {
      out.push_back('m');
      put_int(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.push_back('h');
        put_int(out, u);
      }
    }
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string format_log_line(std::string_view event, std::string_view message,
                            std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto since_epoch = now.time_since_epoch();
  // Rounds down rather than towards zero, so the microseconds are not negative even for a time
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The reentrant form fills a local tm, since several block workers may format lines at once.
  localtime_r(&t, &tm);
  return fmt::format("[{} {:>2} {:02}:{:02}:{:02}.{:06}] {}: {}\n", kMonths[static_cast<std::size_t>(tm.tm_mon)],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, event, message);
}

std::string format_headers(const http::Headers& headers) {
  if (headers.empty()) return "   (no headers)\n";
  // Sorts pointers, which leaves the message's own field order alone and copies no strings.
  std::vector<const http::Headers::Field*> fields;
  for (const auto& f : headers.fields()) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const auto* f : fields) {
    // Only the first value of a field is shown; a field without values shows as empty.
    std::string_view value = f->values.empty() ? std::string_view() : std::string_view(f->values.front());
    if (!redaction_policy().shows_header_value(f->name)) value = http::kRedacted;
    // A response's header lines are the server's words: no control
    // character of theirs reaches the terminal.
    out += fmt::format("   {}: {}\n", with_visible_controls(f->name), with_visible_controls(value));
  }
  return out;
}

std::string format_exchange(const http::Request& request, const http::Response* response, const Error* error) {
  std::string out =
      fmt::format("   {} {}\n", request.method, http::sanitize_url(http::write_url(request.url), redaction_policy()));
  out += format_headers(request.headers);
  // Response and error are independent: either, both or neither may follow the request block.
  if (response != nullptr) {
    out += kRule;
    // The server's reason and header values may echo the request's query.
    out += fmt::format("   RESPONSE Status: {}\n",
                       http::response_text_to_show(response->status_text, request.url, redaction_policy()));
    // The allow-list judges by header name alone, so a permitted header could still carry a secret
    // from the request's URL; this second pass covers that.
    out += http::redact_request_secrets(format_headers(response->headers), request.url, redaction_policy());
  }
  if (error != nullptr) {
    out += kRule;
    out += "   ERROR:\n";
    out += error->text();
    out += "\n";
  }
  return out;
}

}  // namespace fendrel::blobstore
