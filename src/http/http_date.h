// HTTP dates in the RFC 1123 form, "Tue, 15 Nov 1994 08:12:31 GMT", read
// by the rules of the caller's use: the date of a response header must have
// the exact form, a Retry-After date may stray from it in ways servers are
// known to. Plain functions, used on any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace fendrel::http {

// Where a date may stray from the exact form.
struct Rfc1123Form {
  bool names_in_any_case = false;  // "tue, 15 NOV 1994 ..."
  bool one_digit_hour = false;     // "... 1994 8:12:31 GMT"
  bool numeric_zone = false;       // "... 08:12:31 +0100", the offset honoured
};

// The exact form: what a response header's date must be.
inline constexpr Rfc1123Form kRfc1123Exact{};
// What a Retry-After date may also be.
inline constexpr Rfc1123Form kRfc1123Tolerant{.names_in_any_case = true, .one_digit_hour = true, .numeric_zone = true};

// Parses `text` as an RFC 1123 date: day name, ", ", two-digit day, month
// name, four-digit year, hh:mm:ss, and a zone abbreviation of three to five
// upper-case letters, read as UTC whatever it says (HTTP sends GMT), or
// what else `form` allows. Single spaces between the parts; no other text.
// A date beyond the clock's range (the years 1677 to 2262) saturates to its
// first or last time point. The error says
//   "Tue, 15 Nov 1994 24:00:00 GMT" is not a date in the RFC 1123 form
// with the text quoted (quote() of common/quote.h).
Expected<std::chrono::system_clock::time_point> parse_rfc1123(std::string_view text, const Rfc1123Form& form);

}  // namespace fendrel::http
