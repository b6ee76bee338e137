// The errors of blob operations and their texts (errors.h), made on the
// thread whose request failed and shown by the main thread.
#include "blobstore/errors.h"

#include <fmt/format.h>

#include <utility>

#include "blobstore/json_body.h"
#include "blobstore/redaction_policy.h"
#include "http/redaction.h"

namespace fendrel::blobstore {
namespace {

constexpr std::string_view kRule = "--------------------------------------------------------------------------------\n";

// A body re-indented for display may grow by this factor (plus the slack)
// before it is shown as received instead: deeply nested JSON would otherwise
// grow quadratically. The bound is for memory only (the re-indenter keeps no
// call stack per level): the slack lets a small body some hundreds of levels
// deep still be indented (200 levels take about 80 kB).
constexpr std::size_t kIndentGrowth = 8;
constexpr std::size_t kIndentSlack = 1024 * 1024;

Error make_internal_error(Error cause) { return Error(std::make_shared<InternalError>(std::move(cause))); }

// A text of the service's answer to a request for `url`, as the user may
// read it (response_text_to_show() of http/redaction.h).
std::string shown(std::string_view text, const http::Url& url) {
  return http::response_text_to_show(text, url, redaction_policy());
}

}  // namespace

RawResponseError::RawResponseError(http::Response response)
    : response_(std::move(response)),
      account_(read_failure_account(response_.headers.get("x-ms-error-code"), response_.body)) {}

std::string RawResponseError::text() const {
  const http::Url& url = response_.url;
  const std::string& error_code = account_.error_code;
  std::string out = fmt::format("{} {}://{}{}\n", response_.method, url.scheme, url.host_port(), url.path);
  out += kRule;
  // The reason phrase comes from the server (or a proxy) like the body, and
  // may echo the request as well.
  out += fmt::format("RESPONSE {}: {}\n", response_.status, shown(response_.status_text, url));
  out += error_code.empty() ? std::string("ERROR CODE UNAVAILABLE\n")
                            : fmt::format("ERROR CODE: {}\n", shown(error_code, url));
  out += kRule;
  const std::string& body = response_.body;
  if (body.empty()) {
    out += "Response contained no body\n";
  } else {
    // Shown byte for byte but for control characters, which are made
    // visible: a body written raw could clear the screen, retitle the
    // window or print a fake success line over the real output.
    std::optional<std::string> indented = indent_json(body, kIndentGrowth * body.size() + kIndentSlack);
    out += shown(indented ? *indented : body, url);
    out += '\n';
    out += http::body_left_out_line(response_);
  }
  out += kRule;
  return out;
}

ServiceError::ServiceError(http::Response response, std::string description, std::string error_code,
                           std::map<std::string, std::string> details)
    : response_(std::move(response)),
      description_(std::move(description)),
      error_code_(std::move(error_code)),
      details_(std::move(details)) {}

std::string ServiceError::text() const {
  // Every text here is the server's; its line breaks stand, its other
  // control characters are made visible.
  const http::Url& url = response_.url;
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

ResponseHeaderError::ResponseHeaderError(Error cause, http::Url request_url)
    : cause_(std::move(cause)), request_url_(std::move(request_url)) {}

std::string ResponseHeaderError::text() const {
  return http::redact_request_secrets(cause_.text(), request_url_, redaction_policy());
}

InternalError::InternalError(Error cause) : cause_(std::move(cause)) {}

std::string InternalError::text() const {
  if (dynamic_cast<const ServiceError*>(&cause_.info()) != nullptr) return cause_.text();
  return "===== INTERNAL ERROR =====\n" + cause_.text();
}

Error make_raw_response_error(http::Response response) {
  return Error(std::make_shared<RawResponseError>(std::move(response)));
}

Error make_response_header_error(Error cause, http::Url request_url) {
  return Error(std::make_shared<ResponseHeaderError>(std::move(cause), std::move(request_url)));
}

Error convert_operation_error(Error error) {
  const RawResponseError* raw = error.find<RawResponseError>();
  if (raw == nullptr) return make_internal_error(std::move(error));
  const std::optional<XmlErrorBody>& service = raw->account().service;
  // Any other body is shown as received, with the raw response error.
  if (!service) return make_internal_error(Error(std::make_shared<RawResponseError>(*raw)));
  return make_internal_error(Error(std::make_shared<ServiceError>(raw->response(), service->description,
                                                                  raw->account().error_code, service->details)));
}

}  // namespace fendrel::blobstore
