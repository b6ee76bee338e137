// The error kinds of blob operations and their texts, as the user reads them.
// Made on the thread whose request failed (a block worker for a Put Block,
// the main thread for the block list), shown by the main thread. The
// transport's own failures are http::TransportError (http/transport_error.h).
#pragma once

#include <map>
#include <string>

#include "blobstore/error_body.h"
#include "common/error.h"
#include "http/message.h"
#include "http/url.h"

namespace fendrel::blobstore {

// A response whose status is not the operation's success status. What its
// headers and body say of the failure, the error code with it, is read once,
// when the error is made (read_failure_account() of error_body.h).
class RawResponseError final : public ErrorInfo {
 public:
  explicit RawResponseError(http::Response response);
  // The request line (method, scheme, host and port, decoded path; never the
  // query), the status, the error code and the body between rules of 80
  // hyphens. A JSON body is re-indented unless that would blow it up (deep
  // nesting); any other body is shown as received. The request's SAS
  // signature is shown as "REDACTED" wherever the body, the reason or the
  // code echoes it, and their control characters are made visible
  // (response_text_to_show() of redaction.h).
  std::string text() const override;

  const http::Response& response() const { return response_; }
  const FailureAccount& account() const { return account_; }

 private:
  http::Response response_;
  FailureAccount account_;
};

// The service's own account of a refusal, read from an XML (or empty) body.
class ServiceError final : public ErrorInfo {
 public:
  ServiceError(http::Response response, std::string description, std::string error_code,
               std::map<std::string, std::string> details);
  // "===== RESPONSE ERROR (ErrorCode=CODE) =====", the description and the
  // details sorted by name; always ends with a line break. Shows no URL; the
  // request's SAS signature is shown as "REDACTED" wherever the texts echo it,
  // and their control characters but the line feed are made visible.
  std::string text() const override;

  const http::Response& response() const { return response_; }
  const std::string& description() const { return description_; }
  const std::string& error_code() const { return error_code_; }
  const std::map<std::string, std::string>& details() const { return details_; }

 private:
  http::Response response_;
  std::string description_;
  std::string error_code_;
  std::map<std::string, std::string> details_;
};

// A success response whose headers could not be read (response_headers.h).
// Its text is its cause's with the request's SAS signature shown as
// "REDACTED": a header's fault quotes the value, which could echo the
// request's query. (The cause's own text is not redacted.)
class ResponseHeaderError final : public ErrorInfo {
 public:
  ResponseHeaderError(Error cause, http::Url request_url);
  std::string text() const override;
  const Error* cause() const override { return &cause_; }

 private:
  Error cause_;
  http::Url request_url_;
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
Error make_raw_response_error(http::Response response);

// A response header error: `cause` met in the headers of the response to
// the request for `request_url`.
Error make_response_header_error(Error cause, http::Url request_url);

// The outcome of a Put Block or Put Block List turned into the error its
// caller reports: a raw response error becomes a ServiceError when its body
// is XML or empty; the result, and every other error, is wrapped in an
// InternalError.
Error convert_operation_error(Error error);

}  // namespace fendrel::blobstore
