// The transport's failure and its text (transport_error.h); any thread.
#include "http/transport_error.h"

#include <fmt/format.h>

#include <utility>

#include "common/ascii.h"
#include "common/quote.h"
#include "http/url.h"

namespace fendrel::http {
namespace {

// "PUT" as "Put".
std::string capitalized(std::string_view method) {
  // The method is lowered as a whole first, so "PUT" and "put" both come out as "Put".
  std::string out = ascii_lower(method);
  // Only an ASCII small letter is raised: an empty method stays empty, and a first byte of another
  // kind is left as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

TransportError::TransportError(std::string method, std::string url, std::string cause, Retry retry,
                               std::shared_ptr<const RedactionPolicy> redaction)
    : method_(std::move(method)),
      url_(std::move(url)),
      cause_(std::move(cause)),
      retry_(retry),
      redaction_(std::move(redaction)) {}

std::string TransportError::text() const {
  static const RedactionPolicy kDefault;
  // The reference stays good for the whole call: it points into the policy this error shares, or
  // to the static one, which is built on first use and then kept.
  const RedactionPolicy& policy = redaction_ ? *redaction_ : kDefault;
  // The cause may quote what the server sent (a status line, a header).
  auto url = parse_url(url_);
  // response_text_to_show() needs a parsed URL. When url_ does not parse, the cause only has its
  // control characters made visible.
  std::string cause = url ? response_text_to_show(cause_, *url, policy) : with_visible_controls(cause_);
  return fmt::format("{} {}: {}", capitalized(method_), quote(sanitize_url(url_, policy)), cause);
}

Error transport_error(std::string method, std::string url, std::string cause, TransportError::Retry retry,
                      std::shared_ptr<const RedactionPolicy> redaction) {
  return Error(std::make_shared<TransportError>(std::move(method), std::move(url), std::move(cause), retry,
                                                std::move(redaction)));
}

}  // namespace fendrel::http
