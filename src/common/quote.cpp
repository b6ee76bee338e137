#include "common/quote.h"

#include <cstdint>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/utf8.h"

namespace fendrel {
namespace {

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// Appends the escape that stands for `cp`, a character that is not printed
// as itself: \a \b \f \n \r \t \v, else \xHH below U+0020 and for U+007F,
// else \uHHHH (\UHHHHHHHH above U+FFFF).
void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: {
      const auto value = static_cast<std::uint32_t>(cp);
      if (cp < 0x20 || cp == 0x7f) {
        out += fmt::format("\\x{:02x}", value);
      } else if (cp < 0x10000) {
        out += fmt::format("\\u{:04x}", value);
      } else {
        out += fmt::format("\\U{:08x}", value);
      }
    }
  }
}

void append_byte_escape(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); }

enum class Quoting { kInQuotes, kBare };

// The body of the quoted form (quote(), visible_text()): printable characters
// as themselves, the rest as escapes.
void append_shown(std::string& out, std::string_view text, Quoting quoting, LineFeed line_feed) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char d = decode_utf8(text, at);
    if (!d.valid) {
      append_byte_escape(out, static_cast<unsigned char>(text[at]));
      at += 1;
      continue;
    }
    const char32_t cp = d.code_point;
    if ((cp == '"' || cp == '\\') && quoting == Quoting::kInQuotes) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (is_printable(cp) || (cp == '\n' && line_feed == LineFeed::kKept)) {
      out.append(text.substr(at, d.length));
    } else {
      append_escape(out, cp);
    }
    at += d.length;
  }
}

// A character that, though no control, hides or reorders what a line shows:
// format characters (bidirectional controls, zero-width characters, U+FEFF),
// the line and paragraph separators, and code points whose look no font
// defines (private use, unassigned).
bool is_invisible(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN: return true;
    default: return false;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_shown(out, text, Quoting::kInQuotes, LineFeed::kEscaped);
  out.push_back('"');
  return out;
}

std::string visible_text(std::string_view text, LineFeed line_feed) {
  std::string out;
  out.reserve(text.size());
  append_shown(out, text, Quoting::kBare, line_feed);
  return out;
}

std::string with_visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // A carriage return right before a line feed cannot overwrite
      // anything, and pages from proxies end their lines so.
      const bool line_end = byte == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
      if ((byte < 0x20 && byte != '\t' && byte != '\n' && !line_end) || byte == 0x7f) {
        append_escape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    const Utf8Char d = decode_utf8(text, at);
    if (d.valid && ((d.code_point >= 0x80 && d.code_point <= 0x9f) || is_invisible(d.code_point))) {
      append_escape(out, d.code_point);
    } else if (!d.valid && byte <= 0x9f) {
      // A stray 0x80..0x9F byte is a C1 control to a terminal that reads
      // Latin-1 (0x9B alone starts a control sequence there).
      append_byte_escape(out, byte);
    } else {
      out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char d = decode_utf8(text, at);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace fendrel
