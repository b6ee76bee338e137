// Reading an HTTP/1 response from bytes: the heads as libcurl's header
// callback would get them, the body by each framing and coding, and how far
// a response cut short was read.
#include "http/http1_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendrel::http {
namespace {

// "<Error><Code>Busy</Code></Error>", gzipped.
const std::string kGzippedBusy(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x71\x2d\x2a\xca\x2f\xb2\xb3\x71\xce\x4f\x49\xb5\x73\x2a\x2d\xae"
    "\xb4\xd1\x07\x33\x6d\xf4\x21\x12\x00\xa9\x0f\x9c\x15\x20\x00\x00\x00",
    45);

struct Read {
  Http1Outcome outcome;
  std::vector<std::string> lines;
  std::string body;
};

Read read(const std::string& bytes, bool decode = true) {
  Read r;
  Http1Reader reader;
  reader.head_line = [&](std::string_view line) {
    r.lines.emplace_back(line);
    return true;
  };
  reader.body = [&](std::string_view piece) {
    r.body += piece;
    return true;
  };
  reader.decode = decode;
  r.outcome = read_http1_response(bytes, reader);
  return r;
}

struct Case {
  const char* name;
  std::string bytes;
  bool head_whole;
  long status;
  long long declared_length;
  std::string body;
  bool body_whole;
};

class Http1Response : public testing::TestWithParam<Case> {};

TEST_P(Http1Response, ReadsHeadAndBody) {
  const Case& c = GetParam();
  const Read r = read(c.bytes);
  EXPECT_EQ(r.outcome.head_whole, c.head_whole);
  EXPECT_EQ(r.outcome.status, c.status);
  EXPECT_EQ(r.outcome.declared_length, c.declared_length);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.outcome.body_whole, c.body_whole);
}

const std::string kHead403 = "HTTP/1.1 403 Forbidden\r\n";

INSTANTIATE_TEST_SUITE_P(
    Framings, Http1Response,
    testing::Values(
        Case{"Length", kHead403 + "Content-Length: 5\r\n\r\nhello", true, 403, 5, "hello", true},
        Case{"LengthCutShort", kHead403 + "Content-Length: 10\r\n\r\nhello", true, 403, 10, "hello", false},
        Case{"BytesBeyondTheLengthIgnored", kHead403 + "Content-Length: 2\r\n\r\nhello", true, 403, 2, "he", true},
        Case{"ToTheEnd", kHead403 + "\r\nhello", true, 403, -1, "hello", true},
        Case{"BareLineFeeds", "HTTP/1.1 403 Forbidden\nContent-Length: 2\n\nok", true, 403, 2, "ok", true},
        Case{"Chunked",
             kHead403 + "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
             true, 403, -1, "hello", true},
        Case{"ChunkCutShort", kHead403 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 403, -1, "hel", false},
        Case{"NoLastChunk", kHead403 + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n", true, 403, -1, "he", false},
        Case{"ChunkSizeNotHex", kHead403 + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhe\r\n", true, 403, -1, "", false},
        Case{"InterimHeadSkipped", "HTTP/1.1 100 Continue\r\n\r\n" + kHead403 + "Content-Length: 2\r\n\r\nno", true,
             403, 2, "no", true},
        Case{"NoContent", "HTTP/1.1 204 No Content\r\n\r\nstray", true, 204, -1, "", true},
        Case{"GzipDecoded", kHead403 + "Content-Encoding: gzip\r\n\r\n" + kGzippedBusy, true, 403, -1,
             "<Error><Code>Busy</Code></Error>", true},
        Case{"GzipBroken", kHead403 + "Content-Encoding: gzip\r\n\r\nnot gzip", true, 403, -1, "", false},
        Case{"UnknownCodingLeftUnread", kHead403 + "Content-Encoding: br\r\n\r\nxyz", true, 403, -1, "", false},
        Case{"HeadCutShort", kHead403 + "Content-Length: 5\r\n", false, 0, -1, "", false},
        Case{"InterimHeadOnly", "HTTP/1.1 100 Continue\r\n\r\n", false, 0, -1, "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Http1Response, HandsOverEveryHeadLineAndTrailer) {
  const Read r = read(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nx\r\n0\r\nX-Trailer: t\r\n\r\n");
  const std::vector<std::string> want = {"HTTP/1.1 100 Continue\r\n",      "\r\n", "HTTP/1.1 503 Busy\r\n",
                                         "Transfer-Encoding: chunked\r\n", "\r\n", "X-Trailer: t\r\n"};
  EXPECT_EQ(r.lines, want);
  EXPECT_TRUE(r.outcome.body_whole);
}

TEST(Http1Response, CodedBodyKeptAsSentWithoutDecoding) {
  const Read r = read(kHead403 + "Content-Encoding: gzip\r\n\r\n" + kGzippedBusy, false);
  EXPECT_EQ(r.body, kGzippedBusy);
  EXPECT_TRUE(r.outcome.body_whole);
}

TEST(Http1Response, StopsWhenTheReaderRefuses) {
  Http1Reader reader;
  int lines = 0;
  reader.head_line = [&](std::string_view) { return ++lines < 2; };
  reader.body = [](std::string_view) { return true; };
  const Http1Outcome outcome = read_http1_response(kHead403 + "A: b\r\n\r\nbody", reader);
  EXPECT_EQ(lines, 2);
  EXPECT_FALSE(outcome.head_whole);
}

}  // namespace
}  // namespace fendrel::http
