#include "blobstore/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "blobstore/error_body.h"
#include "blobstore/pipeline.h"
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with each valid %XX escape decoded and, when `plus_is_space`, each
// "+" read as a space.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The forms in which the request's SAS signature could come back in a
// response body: as sent, percent-decoded, and form-decoded.
std::vector<std::string> signature_forms(const Url& url) {
  std::vector<std::string> forms;
  if (!url.raw_query) return forms;
  std::string_view query = *url.raw_query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_case(percent_decode(piece.substr(0, eq), false), "sig")) continue;
    std::string_view raw = piece.substr(eq + 1);
    for (std::string form :
         {std::string(raw), percent_decode(raw, false), percent_decode(raw, true)}) {
      if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
        forms.push_back(std::move(form));
      }
    }
  }
  // Longest first, so that a form containing another is replaced whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

// `text` with every occurrence of the request's signature shown as
// "REDACTED": a service or an intermediary may echo the request URL or its
// query values in what it sends back.
std::string redact_signature(std::string text, const Url& url) {
  for (const std::string& secret : signature_forms(url)) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "REDACTED");
      at += 8;
    }
  }
  return text;
}

// "PUT" as "Put".
std::string capitalized(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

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

}  // namespace

TransportError::TransportError(std::string method, std::string url, std::string cause)
    : method_(std::move(method)), url_(std::move(url)), cause_(std::move(cause)) {}

std::string TransportError::text() const {
  return fmt::format("{} {}: {}", capitalized(method_), quote(sanitize_url(url_)), cause_);
}

Error transport_error(std::string method, std::string url, std::string cause) {
  return Error(std::make_shared<TransportError>(std::move(method), std::move(url), std::move(cause)));
}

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
  out += fmt::format("RESPONSE {}: {}\n", response_.status, redact_signature(response_.status_text, url));
  out += error_code_.empty() ? std::string("ERROR CODE UNAVAILABLE\n")
                             : fmt::format("ERROR CODE: {}\n", redact_signature(error_code_, url));
  out += kRule;
  const std::string& body = response_.body;
  if (body.empty()) {
    out += "Response contained no body\n";
  } else {
    std::optional<std::string> indented =
        indent_json(body, kIndentGrowth * body.size() + kIndentSlack);
    out += redact_signature(indented ? std::move(*indented) : body, url);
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
  std::string out = fmt::format("===== RESPONSE ERROR (ErrorCode={}) =====\n",
                                redact_signature(error_code_, response_.url));
  out += fmt::format("Description={}, Details: ", redact_signature(description_, response_.url));
  if (details_.empty()) {
    out += "(none)\n";
    return out;
  }
  out += '\n';
  // std::map orders the names by their bytes.
  for (const auto& [name, text] : details_) {
    out += fmt::format("   {}: {}\n", name, redact_signature(text, response_.url));
  }
  return out;
}

InternalError::InternalError(Error cause) : cause_(std::move(cause)) {}

std::string InternalError::text() const {
  if (dynamic_cast<const ServiceError*>(&cause_.info()) != nullptr) return cause_.text();
  return "===== INTERNAL ERROR =====\n" + cause_.text();
}

std::string redact_request_signature(std::string text, const Url& request_url) {
  return redact_signature(std::move(text), request_url);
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
