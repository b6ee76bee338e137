// The SAS expiry (sas.h), on the main thread.
#include "blobstore/sas.h"

#include <string>
#include <string_view>

#include "http/text_scan.h"

namespace fendrel::blobstore {

using http::expect;
using http::read_number;

// Looks up "se" in the decoded query and reads its text from left to right, with pos as the cursor
// that expect and read_number share. The date is checked before any time is read, and a date alone
// is a full answer. Any step that does not fit gives nullopt, so a partly read expiry is not
// returned.
std::optional<std::chrono::sys_seconds> sas_expiry(const http::Url& url) {
  using namespace std::chrono;
  if (!url.raw_query) return std::nullopt;
  std::optional<std::string> value;
  for (const auto& pair : http::parse_form_query(*url.raw_query)) {
    // When the key is repeated, the last value wins.
    if (pair.key == "se") value = pair.value;
  }
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  std::size_t pos = 0;
  const auto y = read_number(text, pos, 4, true);
  // A missing "-" leaves this part empty, and the check after the three reads catches it.
  const auto mo = expect(text, pos, "-") ? read_number(text, pos, 2, true) : std::nullopt;
  const auto d = expect(text, pos, "-") ? read_number(text, pos, 2, true) : std::nullopt;
  if (!y || !mo || !d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  if (pos == text.size()) return sys_seconds(sys_days(date));
  if (!expect(text, pos, "T")) return std::nullopt;
  const std::optional<int> hh = read_number(text, pos, 2, true);
  if (!hh || !expect(text, pos, ":")) return std::nullopt;
  const std::optional<int> mm = read_number(text, pos, 2, true);
  if (!mm) return std::nullopt;
  const int h = *hh, mi = *mm;
  int sec = 0;
  if (expect(text, pos, ":")) {
    const auto ss = read_number(text, pos, 2, true);
    if (!ss) return std::nullopt;
    sec = *ss;
    // A fraction of a second: one or more digits, not counted.
    if (expect(text, pos, ".")) {
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      if (pos == start) return std::nullopt;
    }
  }
  // The rest must be exactly "Z": an offset such as "+01:00" or trailing text is refused, and so
  // is second 60.
  if (text.substr(pos) != "Z" || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
}

}  // namespace fendrel::blobstore
