// The error of a request that failed in the transport, before or while its
// response was read: made by the transport on the caller's thread, shown
// wherever the failure is reported.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "http/redaction.h"

namespace fendrel::http {

// A request that failed in the transport: "Put \"SANITIZED-URL\": CAUSE".
// The URL is shown and the cause redacted by the policy of the transport
// that made the error (a default RedactionPolicy when none), the cause's
// control characters made visible (redaction.h): it may quote the server.
class TransportError final : public ErrorInfo {
 public:
  // Whether another try may help. Almost every transport failure is worth
  // retrying; a proxy that refused the credentials is not (retry.h).
  enum class Retry { kWorthIt, kNever };

  TransportError(std::string method, std::string url, std::string cause, Retry retry = Retry::kWorthIt,
                 std::shared_ptr<const RedactionPolicy> redaction = nullptr);
  std::string text() const override;

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }  // unsanitized; never shown as is
  const std::string& cause_text() const { return cause_; }
  bool retriable() const { return retry_ == Retry::kWorthIt; }

 private:
  std::string method_;
  std::string url_;
  std::string cause_;
  Retry retry_;
  std::shared_ptr<const RedactionPolicy> redaction_;
};

Error transport_error(std::string method, std::string url, std::string cause,
                      TransportError::Retry retry = TransportError::Retry::kWorthIt,
                      std::shared_ptr<const RedactionPolicy> redaction = nullptr);

}  // namespace fendrel::http
