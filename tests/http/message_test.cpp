// Building requests (make_request, attach_body) and the text of a transport
// failure.
#include "http/message.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "http/transport_error.h"

namespace fendrel::http {
namespace {

constexpr std::string_view kUrl =
    "https://acct.blob.core.windows.net/c/f?comp=block&blockid=QUFB&sv=2020-10-02&sig=TOPSECRETsignature%3D";

struct MakeRequestCase {
  const char* name;
  std::string url;
  std::string error;  // empty: accepted; "*": some parse error
};

class MakeRequest : public testing::TestWithParam<MakeRequestCase> {};

TEST_P(MakeRequest, ChecksTheUrl) {
  const auto& c = GetParam();
  auto request = make_request("PUT", c.url);
  if (c.error.empty()) {
    ASSERT_TRUE(request.has_value()) << request.error().text();
    EXPECT_EQ(request->method, "PUT");
  } else {
    ASSERT_FALSE(request.has_value());
    if (c.error == "*") {
      EXPECT_NE(request.error().text(), "no Host in request URL");
      EXPECT_EQ(request.error().text().find("unsupported protocol scheme"), std::string::npos);
    } else {
      EXPECT_EQ(request.error().text(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, MakeRequest,
                         testing::Values(MakeRequestCase{"Https", "https://a.example/c/b?sig=x", ""},
                                         MakeRequestCase{"Http", "http://127.0.0.1:10000/c/b", ""},
                                         MakeRequestCase{"UpperCaseScheme", "HTTPS://a.example/c", ""},
                                         MakeRequestCase{"Ftp", "ftp://a.example/c", "unsupported protocol scheme ftp"},
                                         MakeRequestCase{"NoScheme", "//a.example/c", "unsupported protocol scheme "},
                                         MakeRequestCase{"NoHost", "https:///c/b", "no Host in request URL"},
                                         MakeRequestCase{"Relative", "c/b", "no Host in request URL"},
                                         MakeRequestCase{"BadPort", "https://a.example:port/c", "*"},
                                         MakeRequestCase{"BadEscape", "https://a.example/c%zz", "*"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MakeRequest, RejectsAMethodThatIsNotAToken) {
  auto request = make_request("PUT /x HTTP/1.1\r\n", "https://a.example/c");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().text(), "invalid method \"PUT /x HTTP/1.1\\r\\n\"");
}

TEST(AttachBody, EmptyBodySetsNoHeaders) {
  auto request = make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  attach_body(*request, {}, "application/xml");
  EXPECT_TRUE(request->body.empty());
  EXPECT_FALSE(request->headers.contains("Content-Type"));
  EXPECT_FALSE(request->headers.contains("Content-Length"));
}

TEST(AttachBody, SetsTypeAndLength) {
  auto request = make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  const std::string body(1000, 'z');
  attach_body(*request, std::as_bytes(std::span(body)), "application/xml");
  EXPECT_EQ(request->body.size(), 1000u);
  EXPECT_EQ(request->body.data(), reinterpret_cast<const std::byte*>(body.data())) << "borrowed, not copied";
  EXPECT_EQ(request->headers.get("Content-Type"), "application/xml");
  EXPECT_EQ(request->headers.get("Content-Length"), "1000");
}

TEST(TransportError, MethodIsCapitalizedAndUrlQuoted) {
  const auto policy = std::make_shared<const RedactionPolicy>(RedactionPolicy{.shown_query_key = "api-version"});
  EXPECT_EQ(transport_error("pUT", "http://127.0.0.1:1/c/a\"b?api-version=1", "refused",
                            TransportError::Retry::kWorthIt, policy)
                .text(),
            "Put \"http://127.0.0.1:1/c/a%22b?api-version=1\": refused");
  EXPECT_EQ(transport_error("GET", "http://h/p", "x").text(), "Get \"http://h/p\": x");
}

}  // namespace
}  // namespace fendrel::http
