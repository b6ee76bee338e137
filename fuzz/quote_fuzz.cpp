// The quoted form, its bare variant and the UTF-8 repair: quoting is undone
// by a decoder of the escapes, and the result is printable valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>

#include "common/quote.h"
#include "fuzz_check.h"

namespace {

// Length of the valid UTF-8 sequence at `s[i]` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | v >> 6);
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | v >> 12);
    out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | v >> 18);
    out += static_cast<char>(0x80 | (v >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

std::optional<unsigned long> hex_digits(std::string_view q, std::size_t at, std::size_t n) {
  if (at + n > q.size()) return std::nullopt;
  unsigned long v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = q[at + k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;  // lower case only
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned long>(d);
  }
  return v;
}

// The text a quoted form stands for; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= q.size()) return std::nullopt;
    char e = q[++i];
    switch (e) {
      case '"':
      case '\\': out += e; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        auto v = hex_digits(q, i + 1, n);
        if (!v || i + n + 1 >= q.size()) return std::nullopt;
        if (e == 'x') out += static_cast<char>(*v);
        else append_utf8(out, static_cast<char32_t>(*v));
        i += n;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string quoted = fendrel::quote(in);
  FUZZ_CHECK(valid_utf8(quoted), quoted);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7F, quoted);
  auto back = unquote(quoted);
  FUZZ_CHECK(back.has_value(), "not a quoted form: " + quoted);
  FUZZ_CHECK(*back == in, quoted);

  // Making controls visible leaves no control, and changes nothing else:
  // removing the escapes it wrote gives the text back.
  const std::string shown = fendrel::with_visible_controls(in);
  for (std::size_t i = 0; i < shown.size();) {
    const auto b = static_cast<unsigned char>(shown[i]);
    const bool crlf = b == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n';
    FUZZ_CHECK(!((b < 0x20 && b != '\t' && b != '\n' && !crlf) || b == 0x7f), shown);
    char32_t cp;
    const std::size_t n = utf8_length(shown, i, &cp);
    FUZZ_CHECK(n == 0 ? !(b >= 0x80 && b <= 0x9f) : !(cp >= 0x80 && cp <= 0x9f), shown);
    // Nor a character that reorders or hides text (bidirectional controls,
    // zero-width characters, separators).
    const bool hiding = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
                        (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 || cp == 0x2060 ||
                        cp == 0xFEFF || cp == 0x061C;
    FUZZ_CHECK(n == 0 || !hiding, shown);
    i += n == 0 ? 1 : n;
  }
  if (shown.find('\\') == std::string::npos) FUZZ_CHECK(shown == in, shown);

  // The bare form is the quoted form without its quotes (for a text with no
  // quote or backslash to escape); with line feeds kept it holds no control
  // but the line feed.
  if (in.find_first_of("\"\\") == std::string_view::npos) {
    FUZZ_CHECK("\"" + fendrel::visible_text(in) + "\"" == quoted, quoted);
  }
  const std::string kept = fendrel::visible_text(in, fendrel::LineFeed::kKept);
  FUZZ_CHECK(valid_utf8(kept), kept);
  for (unsigned char c : kept) FUZZ_CHECK((c >= 0x20 && c != 0x7F) || c == '\n', kept);

  const std::string repaired = fendrel::to_valid_utf8(in);
  FUZZ_CHECK(valid_utf8(repaired), repaired);
  if (valid_utf8(in)) FUZZ_CHECK(repaired == in, repaired);
  return 0;
}
