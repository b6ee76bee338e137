// The error kinds of blob operations and their texts, as the user reads them.
#pragma once

#include <map>
#include <string>

#include "blobstore/http.h"
#include "blobstore/redaction.h"  // redact_request_signature(), for texts of responses
#include "common/error.h"

namespace fendrel::blobstore {

// A request that failed in the transport: "Put \"SANITIZED-URL\": CAUSE".
// The cause is shown with the request's signature redacted and its control
// characters made visible (redaction.h): it may quote the server.
class TransportError final : public ErrorInfo {
 public:
  // Whether another try may help. Almost every transport failure is worth
  // retrying; a proxy that refused the credentials is not (retry.h).
  enum class Retry { kWorthIt, kNever };

  TransportError(std::string method, std::string url, std::string cause, Retry retry = Retry::kWorthIt);
  std::string text() const override;

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }   // unsanitized; never shown as is
  const std::string& cause_text() const { return cause_; }
  bool retriable() const { return retry_ == Retry::kWorthIt; }

 private:
  std::string method_;
  std::string url_;
  std::string cause_;
  Retry retry_;
};

Error transport_error(std::string method, std::string url, std::string cause,
                      TransportError::Retry retry = TransportError::Retry::kWorthIt);

// A response whose status is not the operation's success status. Its error
// code is the x-ms-error-code header when not empty, else the code the body
// names (error_body.h), else empty.
class RawResponseError final : public ErrorInfo {
 public:
  explicit RawResponseError(Response response);
  // The request line (method, scheme, host and port, decoded path; never the
  // query), the status, the error code and the body between rules of 80
  // hyphens. A JSON body is re-indented unless that would blow it up (deep
  // nesting); any other body is shown as received. The request's SAS
  // signature is shown as "REDACTED" wherever the body, the reason or the
  // code echoes it, and their control characters are made visible
  // (response_text_to_show() of redaction.h).
  std::string text() const override;

  const Response& response() const { return response_; }
  const std::string& error_code() const { return error_code_; }

 private:
  Response response_;
  std::string error_code_;
};

// The service's own account of a refusal, read from an XML (or empty) body.
class ServiceError final : public ErrorInfo {
 public:
  ServiceError(Response response, std::string description, std::string error_code,
               std::map<std::string, std::string> details);
  // "===== RESPONSE ERROR (ErrorCode=CODE) =====", the description and the
  // details sorted by name; always ends with a line break. Shows no URL; the
  // request's SAS signature is shown as "REDACTED" wherever the texts echo it,
  // and their control characters but the line feed are made visible.
  std::string text() const override;

  const Response& response() const { return response_; }
  const std::string& description() const { return description_; }
  const std::string& error_code() const { return error_code_; }
  const std::map<std::string, std::string>& details() const { return details_; }

 private:
  Response response_;
  std::string description_;
  std::string error_code_;
  std::map<std::string, std::string> details_;
};

// Any failure of a blob operation as its caller sees it. Its text is the
// cause's alone when the cause is a ServiceError, else
// "===== INTERNAL ERROR =====\n" and the cause's text.
class InternalError final : public ErrorInfo {
 public:
  explicit InternalError(Error cause);
  std::string text() const override;
  const Error* cause() const override { return &cause_; }

 private:
  Error cause_;
};

// A raw response error made from a non-success `response`.
Error make_raw_response_error(Response response);

// The outcome of a Put Block or Put Block List turned into the error its
// caller reports: a raw response error becomes a ServiceError when its body
// is XML or empty; the result, and every other error, is wrapped in an
// InternalError.
Error convert_operation_error(Error error);

}  // namespace fendrel::blobstore
