// Reading the body of an error response: the error code it names, the
// service's XML error document, and JSON re-indented for display. Runs on
// the thread that reports the failure.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::blobstore {

// The error code that `body` names, or empty. A JSON object (after an
// optional UTF-8 byte-order mark) gives the string
// "code" of its "error" member (which must be an object), else of its
// "odata.error" member (likewise), else its own string "code". Failing that,
// the word of the first <Code>WORD</Code> or <code>WORD</code> element (with
// an optional namespace prefix and white space around the word).
std::string error_code_from_body(std::string_view body);

// What the service's XML error document says.
struct XmlErrorBody {
  std::string description;                     // the text of "Message"
  std::map<std::string, std::string> details;  // the text of every other element, by name
};

// Walks the first element of `body` (the root, of any name). Inside it, the
// name of the most recently opened element is held until any element closes;
// the text met while a name is held becomes the description (name "Message")
// or the detail of that name, a later text replacing an earlier one. Names
// count by their local part: <x:Message> is "Message", <x:Code> is "Code".
// A byte-order mark and white space before the declaration are skipped. Nothing
// after the root's end tag is read. nullopt when `body` holds no element, when
// the root is not well-formed through its end tag, or when the document
// declares or references entities other than the predefined ones.
std::optional<XmlErrorBody> read_xml_error_body(std::string_view body);

// `body` re-indented when it is exactly one JSON value: a leading UTF-8
// byte-order mark and leading white space dropped, one member or element per line, two spaces per level, ": " after
// each key, empty objects and arrays kept as {} and [], trailing white space
// kept; every token byte for byte. nullopt when `body` is not valid JSON or
// the result would exceed `max_size` bytes.
std::optional<std::string> indent_json(std::string_view body, std::size_t max_size);

}  // namespace fendrel::blobstore
