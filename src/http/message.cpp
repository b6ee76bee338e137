// Header fields and building requests (message.h); any thread.
#include "http/message.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/quote.h"

namespace fendrel::http {
namespace {

// Keeps header fields in a list searched from its front, and builds requests from parts it has
// checked. make_request tests the method with is_token and takes the URL from parse_url, and
// attach_body then adds a borrowed body and its two fields through Headers::set. Headers holds one
// Field per name regardless of case, a rule set and add keep by searching before they append.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A matching field keeps its place and its first spelling: setting "content-type" after
// "Content-Type" changes the values alone.
void Headers::set(std::string_view name, std::string value) {
  for (Field& f : fields_) {
    if (ascii_equal_ignoring_case(f.name, name)) {
      f.values.assign(1, std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Headers::add(std::string_view name, std::string value) {
  for (Field& f : fields_) {
    if (ascii_equal_ignoring_case(f.name, name)) {
      f.values.push_back(std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_equal_ignoring_case(f.name, name); });
}

// The view points into the stored string, so changing or removing that field may leave it
// dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (ascii_equal_ignoring_case(f.name, name) && !f.values.empty()) return std::string_view(f.values.front());
  }
  return std::nullopt;
}

std::string body_left_out_line(const Response& response) {
  if (response.body_left_out == 0) return {};
  return fmt::format("[{}{} more bytes of the body left out]\n",
                     response.body_left_out_is_lower_bound ? "at least " : "", response.body_left_out);
}

Expected<Request> make_request(std::string_view method, std::string_view url) {
  // The method is checked first, so when the URL is bad too, the error names the method.
  if (!is_token(method)) return fail(Error::message(fmt::format("invalid method {}", quote(method))));
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->host.empty()) return fail(Error::message("no Host in request URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(Error::message("unsupported protocol scheme " + parsed->scheme));
  }
  Request request;
  request.method = std::string(method);
  request.url = std::move(*parsed);
  return request;
}

void attach_body(Request& request, std::span<const std::byte> body, std::string_view content_type) {
  if (body.empty()) {
    request.body = {};
    return;
  }
  request.body = body;
  // set() and not add(), so a second body replaces both fields instead of giving each two values.
  request.headers.set("Content-Type", std::string(content_type));
  request.headers.set("Content-Length", std::to_string(body.size()));
}

}  // namespace fendrel::http
