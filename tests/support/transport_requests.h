// Requests for the transport tests of the HTTP client (tests/http/) and of
// the request pipeline over it (tests/blobstore/): a Put Block to the fake
// service with a signed query, its body, and what the service saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "fake_service.h"
#include "http/message.h"

namespace fendrel::test {

inline constexpr std::string_view kSasQuery = "sv=2020-10-02&sr=c&sp=cw&sig=SECRETsignatureVALUE%3D";
inline constexpr std::string_view kSecret = "SECRETsignatureVALUE";

// "<Error><Code>Busy</Code></Error>", gzipped.
inline constexpr char kGzippedBusy[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x71\x2d\x2a\xca\x2f\xb2\xb3\x71\xce\x4f\x49\xb5\x73\x2a\x2d\xae"
    "\xb4\xd1\x07\x33\x6d\xf4\x21\x12\x00\xa9\x0f\x9c\x15\x20\x00\x00\x00";

inline std::string put_block_url(const FakeService& fake, std::string_view blob = "c/id/file.bin") {
  return fake.url(std::string(blob) + "?comp=block&blockid=QUFBQQ%3D%3D&" + std::string(kSasQuery));
}

inline std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

inline http::Request put_request(const std::string& url, const std::string& body,
                                 const http::CancellationSignal* cancel = nullptr) {
  auto request = http::make_request("PUT", url);
  EXPECT_TRUE(request.has_value()) << request.error().text();
  http::attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
  request->headers.set("x-ms-version", "2020-10-02");
  request->headers.set("Accept", "application/xml");
  request->cancel = cancel;
  return std::move(*request);
}

inline std::set<std::string> header_names(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

}  // namespace fendrel::test
