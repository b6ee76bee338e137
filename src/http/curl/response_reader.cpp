// Reading a response into a Transfer (response_reader.h): the writers on the
// driver thread (or the caller's, for an early answer), the Response on the caller's.
#include "http/curl/response_reader.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "http/reason_phrase.h"
#include "http/response_head.h"

namespace fendrel::http::curl {
namespace {

// The head of a response (interim ones included) is kept whole, so it has a
// bound of its own; no real head comes near it.
constexpr std::size_t kHeadLimit = 1024 * 1024;

// The writers' failures, made when the program starts: a writer that runs
// out of memory copies one instead of making it.
const Error kOutOfMemory = Error::message("out of memory while reading the response");
const Error kHeadTooLarge = Error::message("the response head is larger than 1 MiB");

void read_head_line(Transfer* t, std::string_view line) {
  if (std::optional<StatusLine> status = read_status_line(line)) {
    // A new response begins (after an interim 1xx): forget what came before.
    t->response.headers = Headers();
    t->response.body.clear();
    t->body_dropped = 0;
    t->head_status = status->code;
    t->response.status_text = std::move(status->status_text);
    return;
  }
  if (ends_head(line)) {
    if (t->head_status >= 200) {
      t->head_complete = true;
      // Whether the answer came before the whole body was sent; a transfer
      // libcurl no longer drives (the early answer) is one that did.
      curl_off_t sent = 0;
      if (t->easy != nullptr) curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      t->answered_early = static_cast<std::uint64_t>(sent) < t->request->body.size();
    }
    return;
  }
  if (std::optional<HeaderField> field = read_header_field(line)) {
    t->response.headers.add(field->name, std::string(field->value));
  }
}

}  // namespace

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string& kept = t->response.body;
  const std::size_t keep = std::min(n, kKeptBodyLimit - std::min(kKeptBodyLimit, kept.size()));
  try {
    kept.append(data, keep);
  } catch (...) {
    t->callback_failure = kOutOfMemory;
    return 0;
  }
  t->body_dropped += n - keep;
  if (t->body_dropped > kDroppedBodyLimit) {
    t->body_cut = true;
    return 0;
  }
  return n;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->head_bytes += n;
  if (t->head_bytes > kHeadLimit) {
    t->callback_failure = kHeadTooLarge;
    return 0;
  }
  try {
    read_head_line(t, std::string_view(data, n));
  } catch (...) {
    t->callback_failure = kOutOfMemory;
    return 0;
  }
  return n;
}

Response finish_response(Transfer& t, long code, curl_off_t declared) {
  const Request& request = *t.request;
  t.response.status = static_cast<int>(code);
  if (t.response.status_text.empty()) t.response.status_text = fmt::format("{} {}", code, reason_phrase(code));
  const bool decoded =
      t.asked_for_gzip && ascii_equal_ignoring_case(t.response.headers.get("Content-Encoding").value_or(""), "gzip");
  if (decoded) {
    // The compression has already been undone; the length and coding
    // headers no longer describe the body.
    t.response.headers.remove("Content-Encoding");
    t.response.headers.remove("Content-Length");
  }
  t.response.body_left_out = t.body_dropped;
  if (t.body_cut) {
    // The connection was closed early: with the body sent as is, its
    // declared length still tells how much was left out.
    const std::uint64_t kept = t.response.body.size();
    if (!decoded && declared >= 0 && static_cast<std::uint64_t>(declared) >= kept + t.body_dropped) {
      t.response.body_left_out = static_cast<std::uint64_t>(declared) - kept;
    } else {
      t.response.body_left_out_is_lower_bound = true;
    }
  }
  t.response.method = request.method;
  t.response.url = request.url;
  return std::move(t.response);
}

Response finish_response(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t declared = -1;
  if (t.body_cut) curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  return finish_response(t, code, declared);
}

}  // namespace fendrel::http::curl
