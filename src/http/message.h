// HTTP messages as the transport takes and gives them: header fields, the
// request (built with make_request) and the final response. Plain values,
// used on any thread; a request is not shared while it is being sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/cancellation.h"
#include "http/url.h"

namespace fendrel::http {

// Header fields. Names are compared without regard to case and kept as first
// given; each name holds one or more values in the order added.
class Headers {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };

  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string value);
  // Adds `value` after the existing values of `name`.
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  bool empty() const { return fields_.empty(); }

  // The fields in the order their names were first added.
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One HTTP request. Create it with make_request() (below), which checks
// the URL; a body is attached with attach_body().
struct Request {
  std::string method;
  Url url;
  Headers headers;
  // The body, borrowed from the caller: it must outlive the send. Empty means
  // no body. Every try sends it again from its first byte.
  std::span<const std::byte> body;
  // The operation's cancellation context; may be null (never cancelled).
  const CancellationSignal* cancel = nullptr;
};

// A final response with its whole body in memory.
struct Response {
  int status = 0;
  std::string status_text;  // the code, a space and the reason phrase: "502 Bad Gateway"
  Headers headers;
  std::string body;  // decoded (gzip already undone), at most the first MiB of it
  // How many bytes of the decoded body were not kept; when the connection
  // was closed before its end, the count is only a lower bound.
  std::uint64_t body_left_out = 0;
  bool body_left_out_is_lower_bound = false;

  // The request that produced it.
  std::string method;
  Url url;
};

// The line that follows a shortened body in error texts, ending in a line
// break ("[2048 more bytes of the body left out]"); empty when nothing was
// left out.
std::string body_left_out_line(const Response& response);

// True when `text` is an HTTP token (RFC 9110): what a method and a header
// name must be.
bool is_token(std::string_view text);

// A request for `method` on `url`. Errors: "invalid method %q" when the
// method is not an HTTP token, the URL's parse failure, "no Host in request
// URL", "unsupported protocol scheme %s".
Expected<Request> make_request(std::string_view method, std::string_view url);

// Attaches `body` (borrowed: it must outlive the send). An empty body attaches
// nothing and sets no header; otherwise Content-Type and Content-Length are set.
void attach_body(Request& request, std::span<const std::byte> body, std::string_view content_type);

}  // namespace fendrel::http
