// Reading an error response: the error code it is shown with, and the
// service's XML error document. Used where the failure's error is made: on
// the block worker whose Put Block failed, or on the main thread for the
// block list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::blobstore {

// The error code that `body` names, or empty: the code of a JSON error body
// (json_error_code() of json_body.h) when it is not empty; failing that, the
// word of the first <Code>WORD</Code> or <code>WORD</code> element (with an
// optional namespace prefix and white space around the word).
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

// What an error response says of its failure.
struct FailureAccount {
  // The code the failure is shown with; may be empty.
  std::string error_code;
  // The service's own account (its "Code" detail taken out as the error
  // code), when the body is empty or an XML error document; nullopt for any
  // other body, which is shown as received.
  std::optional<XmlErrorBody> service;
};

// The failure of a response with the x-ms-error-code header `code_header`
// (nullopt when absent) and `body`, read once when its error is made. An
// empty body, or one that read_xml_error_body() reads, is the service's
// account: its code is the text of its "Code" detail when it has one, else
// the header (empty when absent). Any other body gives no service account:
// its code is the header when present and not empty, else
// error_code_from_body().
FailureAccount read_failure_account(std::optional<std::string_view> code_header, std::string_view body);

}  // namespace fendrel::blobstore
