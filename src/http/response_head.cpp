// Reading response head lines (response_head.h), on the thread that reads the head.
#include "http/response_head.h"

#include <cstdlib>

#include <fmt/format.h>

#include "http/reason_phrase.h"

namespace fendrel::http {

std::optional<StatusLine> read_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  StatusLine status;
  status.code = std::strtol(std::string(code).c_str(), nullptr, 10);
  if (line.starts_with("HTTP/1.")) {
    status.status_text = std::string(rest);
  } else {
    status.status_text = fmt::format("{} {}", code, reason_phrase(status.code));
  }
  return status;
}

bool ends_head(std::string_view line) { return line.empty() || line.front() == '\r' || line.front() == '\n'; }

std::optional<HeaderField> read_header_field(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{trim_header_blanks(line.substr(0, colon)), trim_header_blanks(line.substr(colon + 1))};
}

std::string_view trim_header_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace fendrel::http
