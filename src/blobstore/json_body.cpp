// JSON error bodies (json_body.h): the code such a body names, read with
// nlohmann's parser, and the body re-indented token by token.
#include "blobstore/json_body.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/ascii.h"
#include "common/quote.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

// ---------------------------------------------------------------------------
// The code of a JSON error body.

// nlohmann's SAX parser keeps its own stack on the heap, so a body nested
// many levels deep costs memory, not call stack. The handler looks only at
// the members that can name a code: "error", "odata.error" and "code" of the
// top object, and "code" inside the first two. A later duplicate member
// replaces an earlier one.
class JsonCodeFinder {
 public:
  using json = nlohmann::json;

  // The code, once the whole body has parsed as one object.
  std::optional<std::string> code() const {
    if (!top_is_object_) return std::nullopt;
    if (error_.present) return error_.is_object ? error_.code : std::nullopt;
    if (odata_.present) return odata_.is_object ? odata_.code : std::nullopt;
    return own_code_;
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
  bool string(json::string_t& value) { return scalar(&value); }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    value_begins(nullptr, /*object=*/true);
    ++depth_;
    return true;
  }
  bool end_object() {
    if (depth_ == 2) inside_ = nullptr;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value_begins(nullptr, /*object=*/false);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      pending_top_ = Slot::kNone;
      if (name == "error") pending_top_ = Slot::kError;
      else if (name == "odata.error") pending_top_ = Slot::kOData;
      else if (name == "code") pending_top_ = Slot::kCode;
    } else if (depth_ == 2 && inside_ != nullptr) {
      pending_inner_code_ = name == "code";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    top_is_object_ = false;
    return false;
  }

 private:
  enum class Slot { kNone, kError, kOData, kCode };
  struct Member {
    bool present = false;
    bool is_object = false;
    std::optional<std::string> code;
  };

  bool scalar(const std::string* text) {
    value_begins(text, /*object=*/false);
    return true;
  }

  // A value starts at the current depth; `text` is its text when it is a
  // string.
  void value_begins(const std::string* text, bool object) {
    auto as_code = [&]() -> std::optional<std::string> {
      if (text == nullptr) return std::nullopt;
      return *text;
    };
    if (depth_ == 1 && pending_top_ != Slot::kNone) {
      if (pending_top_ == Slot::kCode) {
        own_code_ = as_code();
      } else {
        Member& m = pending_top_ == Slot::kError ? error_ : odata_;
        m = Member{.present = true, .is_object = object, .code = std::nullopt};
        if (object) inside_ = &m;
      }
      pending_top_ = Slot::kNone;
    } else if (depth_ == 2 && inside_ != nullptr && pending_inner_code_) {
      inside_->code = as_code();
      pending_inner_code_ = false;
    }
  }

  std::int64_t depth_ = 0;
  bool top_is_object_ = false;
  Slot pending_top_ = Slot::kNone;
  bool pending_inner_code_ = false;
  Member* inside_ = nullptr;
  Member error_;
  Member odata_;
  std::optional<std::string> own_code_;
};

// ---------------------------------------------------------------------------
// JSON re-indenting.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_hex(char c) { return http::hex_digit_value(c) >= 0; }

// The length of the string token at the start of `s` (which begins with a
// double quote), or 0 when it is not one. Bytes from 0x20 up stand for
// themselves; the token is copied, not decoded.
std::size_t string_token(std::string_view s) {
  std::size_t i = 1;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return 0;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return 0;
    char e = s[i + 1];
    if (e == 'u') {
      if (i + 6 > s.size()) return 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!is_hex(s[k])) return 0;
      }
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return 0;
    }
  }
  return 0;
}

// The length of the number token at the start of `s`, or 0.
std::size_t number_token(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// The length of the scalar token (string, number, true, false, null) at the
// start of `s`, or 0.
std::size_t scalar_token(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '"') return string_token(s);
  if (s[0] == '-' || is_ascii_digit(s[0])) return number_token(s);
  for (std::string_view word : {"true", "false", "null"}) {
    if (s.starts_with(word)) return word.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> json_error_code(std::string_view body) {
  JsonCodeFinder finder;
  // nlohmann refuses a string holding invalid UTF-8; a stray byte in some
  // message should not hide the code next to it.
  if (!nlohmann::json::sax_parse(to_valid_utf8(body), &finder)) return std::nullopt;
  return finder.code();
}

std::optional<std::string> indent_json(std::string_view body, std::size_t max_size) {
  enum class Want { kValue, kFirstValue, kFirstKey, kKey, kColon, kCommaOrClose, kEnd };
  std::string out;
  std::vector<char> open;  // '{' or '[' per level
  auto newline = [&](std::size_t depth) {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  auto after_value = [&] { return open.empty() ? Want::kEnd : Want::kCommaOrClose; };

  Want want = Want::kValue;
  // nlohmann's parser, which finds the code, skips a byte-order mark too, so
  // a body is JSON for its code and for its display alike.
  std::size_t i = body.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (i < body.size()) {
    if (out.size() > max_size) return std::nullopt;
    char c = body[i];
    if (is_json_space(c)) {
      if (want == Want::kEnd) out.push_back(c);  // trailing white space is kept
      ++i;
      continue;
    }
    std::string_view rest = body.substr(i);
    switch (want) {
      case Want::kEnd: return std::nullopt;
      case Want::kColon:
        if (c != ':') return std::nullopt;
        out.append(": ");
        ++i;
        want = Want::kValue;
        continue;
      case Want::kCommaOrClose:
        if (c == ',') {
          out.push_back(',');
          newline(open.size());
          ++i;
          want = open.back() == '{' ? Want::kKey : Want::kValue;
          continue;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return std::nullopt;
        open.pop_back();
        newline(open.size());
        out.push_back(c);
        ++i;
        want = after_value();
        continue;
      case Want::kFirstValue:
      case Want::kFirstKey:
        if (c == (want == Want::kFirstKey ? '}' : ']')) {
          open.pop_back();
          out.push_back(c);  // an empty object or array stays on its line
          ++i;
          want = after_value();
          continue;
        }
        newline(open.size());
        want = want == Want::kFirstKey ? Want::kKey : Want::kValue;
        break;
      case Want::kKey:
      case Want::kValue: break;
    }
    if (want == Want::kKey) {
      if (c != '"') return std::nullopt;
      std::size_t n = string_token(rest);
      if (n == 0) return std::nullopt;
      out.append(rest.substr(0, n));
      i += n;
      want = Want::kColon;
      continue;
    }
    // A value.
    if (c == '{' || c == '[') {
      out.push_back(c);
      open.push_back(c);
      ++i;
      want = c == '{' ? Want::kFirstKey : Want::kFirstValue;
      continue;
    }
    std::size_t n = scalar_token(rest);
    if (n == 0) return std::nullopt;
    out.append(rest.substr(0, n));
    i += n;
    want = after_value();
  }
  if (want != Want::kEnd || out.size() > max_size) return std::nullopt;
  return out;
}
}  // namespace fendrel::blobstore
