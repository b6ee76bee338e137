// The errors of blob operations and their texts (errors.h), on the thread that reports.
#include "blobstore/errors.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "blobstore/error_body.h"
#include "blobstore/pipeline.h"
#include "blobstore/redaction_policy.h"
#include "blobstore/http_names.h"
#include "common/quote.h"

namespace fendrel::blobstore {
namespace {

constexpr std::string_view kRule =
    "--------------------------------------------------------------------------------\n";

// A body re-indented for display may grow by this factor (plus the slack)
// before it is shown as received instead: deeply nested JSON would otherwise
// grow quadratically. The bound is for memory only (the re-indenter keeps no
// call stack per level): the slack lets a small body some hundreds of levels
// deep still be indented (200 levels take about 80 kB).
constexpr std::size_t kIndentGrowth = 8;
constexpr std::size_t kIndentSlack = 1024 * 1024;

// The Error in `error`'s chain that holds a RawResponseError, or nullptr.
const Error* find_raw_response_error(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->info().cause()) {
    if (dynamic_cast<const RawResponseError*>(&e->info()) != nullptr) return e;
  }
  return nullptr;
}

Error make_internal_error(Error cause) {
  return Error(std::make_shared<InternalError>(std::move(cause)));
}

// A text of the service's answer to a request for `url`, as the user may
// read it (response_text_to_show() of http/redaction.h).
std::string shown(std::string_view text, const Url& url) {
  return http::response_text_to_show(text, url, redaction_policy());
}

}  // namespace

RawResponseError::RawResponseError(Response response) : response_(std::move(response)) {
  if (auto header = response_.headers.get("x-ms-error-code"); header && !header->empty()) {
    error_code_ = std::string(*header);
  } else {
    error_code_ = error_code_from_body(response_.body);
  }
}

std::string RawResponseError::text() const {
  const Url& url = response_.url;
  std::string out = fmt::format("{} {}://{}{}\n", response_.method, url.scheme, url.host_port(), url.path);
  out += kRule;
  // The reason phrase comes from the server (or a proxy) like the body, and
  // may echo the request as well.
  out += fmt::format("RESPONSE {}: {}\n", response_.status, shown(response_.status_text, url));
  out += error_code_.empty() ? std::string("ERROR CODE UNAVAILABLE\n")
                             : fmt::format("ERROR CODE: {}\n", shown(error_code_, url));
  out += kRule;
  const std::string& body = response_.body;
  if (body.empty()) {
    out += "Response contained no body\n";
  } else {
    // Shown byte for byte but for control characters, which are made
    // visible: a body written raw could clear the screen, retitle the
    // window or print a fake success line over the real output.
    std::optional<std::string> indented =
        indent_json(body, kIndentGrowth * body.size() + kIndentSlack);
    out += shown(indented ? *indented : body, url);
    out += '\n';
    out += body_left_out_line(response_);
  }
  out += kRule;
  return out;
}

ServiceError::ServiceError(Response response, std::string description, std::string error_code,
                           std::map<std::string, std::string> details)
    : response_(std::move(response)),
      description_(std::move(description)),
      error_code_(std::move(error_code)),
      details_(std::move(details)) {}

std::string ServiceError::text() const {
  // Every text here is the server's; its line breaks stand, its other
  // control characters are made visible.
  const Url& url = response_.url;
  std::string out = fmt::format("===== RESPONSE ERROR (ErrorCode={}) =====\n", shown(error_code_, url));
  out += fmt::format("Description={}, Details: ", shown(description_, url));
  if (details_.empty()) {
    out += "(none)\n";
    return out;
  }
  out += '\n';
  // std::map orders the names by their bytes.
  for (const auto& [name, text] : details_) {
    out += fmt::format("   {}: {}\n", shown(name, url), shown(text, url));
  }
  return out;
}

InternalError::InternalError(Error cause) : cause_(std::move(cause)) {}

std::string InternalError::text() const {
  if (dynamic_cast<const ServiceError*>(&cause_.info()) != nullptr) return cause_.text();
  return "===== INTERNAL ERROR =====\n" + cause_.text();
}

Error make_raw_response_error(Response response) {
  return Error(std::make_shared<RawResponseError>(std::move(response)));
}

Error convert_operation_error(Error error) {
  const Error* raw_error = find_raw_response_error(error);
  if (raw_error == nullptr) return make_internal_error(std::move(error));
  const auto& raw = static_cast<const RawResponseError&>(raw_error->info());
  const Response& response = raw.response();

  std::string description;
  std::map<std::string, std::string> details;
  if (!response.body.empty()) {
    std::optional<XmlErrorBody> document = read_xml_error_body(response.body);
    if (!document) return make_internal_error(*raw_error);
    description = std::move(document->description);
    details = std::move(document->details);
  }
  std::string code(response.headers.get("x-ms-error-code").value_or(""));
  if (auto it = details.find("Code"); it != details.end()) {
    code = std::move(it->second);
    details.erase(it);
  }
  return make_internal_error(Error(std::make_shared<ServiceError>(
      response, std::move(description), std::move(code), std::move(details))));
}

}  // namespace fendrel::blobstore
