// JSON error bodies, as an intermediary or another service may send them:
// the code such a body names, and a body re-indented for display. Used where
// the failure's error is made or shown, on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::blobstore {

// The byte-order mark of UTF-8, which some servers put before an XML or JSON
// body.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The code that `body` names when it is one JSON object (after an optional
// UTF-8 byte-order mark): the string "code" of its "error" member (which
// must be an object), else of its "odata.error" member (likewise), else its
// own string "code". nullopt when `body` is not a JSON object or names no
// code (a code may be empty). A later duplicate member replaces an earlier
// one.
std::optional<std::string> json_error_code(std::string_view body);

// `body` re-indented when it is exactly one JSON value: a leading UTF-8
// byte-order mark and leading white space dropped, one member or element per line, two spaces per level, ": " after
// each key, empty objects and arrays kept as {} and [], trailing white space
// kept; every token byte for byte. nullopt when `body` is not valid JSON or
// the result would exceed `max_size` bytes.
std::optional<std::string> indent_json(std::string_view body, std::size_t max_size);

}  // namespace fendrel::blobstore
