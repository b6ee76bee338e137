// The transport's failure and its text (transport_error.h); any thread.
#include "http/transport_error.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "common/quote.h"
#include "http/redaction.h"
#include "http/url.h"

namespace fendrel::http {
namespace {

// "PUT" as "Put".
std::string capitalized(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

}  // namespace

TransportError::TransportError(std::string method, std::string url, std::string cause, Retry retry)
    : method_(std::move(method)), url_(std::move(url)), cause_(std::move(cause)), retry_(retry) {}

std::string TransportError::text() const {
  // The cause may quote what the server sent (a status line, a header).
  auto url = parse_url(url_);
  std::string cause = url ? response_text_to_show(cause_, *url) : with_visible_controls(cause_);
  return fmt::format("{} {}: {}", capitalized(method_), quote(sanitize_url(url_)), cause);
}

Error transport_error(std::string method, std::string url, std::string cause, TransportError::Retry retry) {
  return Error(std::make_shared<TransportError>(std::move(method), std::move(url), std::move(cause), retry));
}

}  // namespace fendrel::http
