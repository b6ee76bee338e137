// Reading the head of an HTTP response one line at a time: the status line
// and the header fields. Used for the heads libcurl hands over line by line
// and for the head of an answer read from the bytes that arrived
// (curl/early_answer.h). Runs on whichever thread reads the head.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fendrel::http {

struct StatusLine {
  long code = 0;            // 0 when the line names none
  std::string status_text;  // "403 Forbidden"; over HTTP/2 the standard phrase is supplied
};

// `line` (its line break may be included) when it starts a response head
// ("HTTP/1.1 403 Forbidden", "HTTP/2 403"), otherwise nullopt.
std::optional<StatusLine> read_status_line(std::string_view line);

// True for the empty line that ends a head ("\r\n", "\n").
bool ends_head(std::string_view line);

struct HeaderField {
  std::string_view name;   // blanks around it trimmed
  std::string_view value;  // blanks and the line break around it trimmed
};

// A "Name: value" line of a head. nullopt for a line without ":" and for an
// obsolete folded continuation (a line starting with a blank), which are
// not honoured.
std::optional<HeaderField> read_header_field(std::string_view line);

// `text` without the blanks before it and the blanks and line break after
// it: a header value, or a piece of a comma-separated one.
std::string_view trim_header_blanks(std::string_view text);

}  // namespace fendrel::http
