// The error values of blob operations and their texts, line by line, as the
// run prints them after "Uploading blob: ".
#include "blobstore/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/transport_error.h"
#include "http/url.h"
#include "support/terminal_text.h"

namespace fendrel::blobstore {
namespace {

using fendrel::test::steers_terminal;

constexpr std::string_view kBlobUrl =
    "https://acct.blob.core.windows.net/uploads/abcdefghij/report.txt"
    "?sv=2020-10-02&sig=S3cr3tSig%2Babc%3D&comp=block&blockid=AAAA";
constexpr std::string_view kRule = "--------------------------------------------------------------------------------\n";

http::Response response(int status, std::string status_text, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string_view url = kBlobUrl) {
  http::Response r;
  r.status = status;
  r.status_text = std::move(status_text);
  r.body = std::move(body);
  for (auto& [name, value] : headers) r.headers.add(name, std::move(value));
  r.method = "PUT";
  auto parsed = http::parse_url(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  if (parsed) r.url = std::move(*parsed);
  return r;
}

// The text of a refused request after the operation's conversion.
std::string converted(http::Response r) {
  return convert_operation_error(make_raw_response_error(std::move(r))).text();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

const std::string kXmlError =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>CODE</Code>"
    "<Message>MSG1\nMSG2</Message><NAME>TEXT</NAME></Error>";

TEST(ErrorsText, RefusalWithXmlBodyForPutBlockAndPutBlockList) {
  Error put_block_list = convert_operation_error(
      make_raw_response_error(response(403, "403 Forbidden", kXmlError, {{"x-ms-error-code", "CODE"}})));
  const std::string service_text =
      "===== RESPONSE ERROR (ErrorCode=CODE) =====\n"
      "Description=MSG1\nMSG2, Details: \n"
      "   NAME: TEXT\n";
  EXPECT_EQ(put_block_list.text(), service_text);
  EXPECT_EQ(Error::wrap("write error: ", put_block_list).text(), "write error: " + service_text);

  const ServiceError* service = put_block_list.find<ServiceError>();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->error_code(), "CODE");
  EXPECT_EQ(service->description(), "MSG1\nMSG2");
  EXPECT_EQ(service->response().status, 403);
  ASSERT_NE(put_block_list.find<InternalError>(), nullptr);
}

struct ServiceCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;
};

TEST(ErrorsText, ServiceErrors) {
  const ServiceCase cases[] = {
      {"code and message only",
       "<Error><Code>BlobNotFound</Code><Message>MSG1\nMSG2</Message></Error>",
       {{"x-ms-error-code", "BlobNotFound"}},
       "===== RESPONSE ERROR (ErrorCode=BlobNotFound) =====\nDescription=MSG1\nMSG2, Details: (none)\n"},
      {"empty body takes the header's code",
       "",
       {{"x-ms-error-code", "CODE"}},
       "===== RESPONSE ERROR (ErrorCode=CODE) =====\nDescription=, Details: (none)\n"},
      {"empty body without header", "", {}, "===== RESPONSE ERROR (ErrorCode=) =====\nDescription=, Details: (none)\n"},
      {"body's Code beats a different header",
       "<Error><Code>FromBody</Code></Error>",
       {{"x-ms-error-code", "FromHeader"}},
       "===== RESPONSE ERROR (ErrorCode=FromBody) =====\nDescription=, Details: (none)\n"},
      {"header code when the body has none",
       "<Error><Message>m</Message></Error>",
       {{"X-Ms-Error-Code", "FromHeader"}},
       "===== RESPONSE ERROR (ErrorCode=FromHeader) =====\nDescription=m, Details: (none)\n"},
      {"no code anywhere",
       "<Error><Message>m</Message><Reason>r</Reason></Error>",
       {},
       "===== RESPONSE ERROR (ErrorCode=) =====\nDescription=m, Details: \n   Reason: r\n"},
      {"indented elements",
       "<?xml version=\"1.0\"?>\n<Error>\n  <Code>InvalidBlockList</Code>\n"
       "  <Message>The block list is invalid.</Message>\n  <Extra>e</Extra>\n</Error>\n",
       {},
       "===== RESPONSE ERROR (ErrorCode=InvalidBlockList) =====\n"
       "Description=The block list is invalid., Details: \n   Extra: e\n"},
      {"several elements of the same name",
       "<Error><D>1</D><D>2</D><D>3</D></Error>",
       {},
       "===== RESPONSE ERROR (ErrorCode=) =====\nDescription=, Details: \n   D: 3\n"},
      {"details sorted by bytes, upper case first",
       "<Error><zeta>z</zeta><apple>a</apple><Zed>Z</Zed><Apple>A</Apple><_x>u</_x></Error>",
       {},
       "===== RESPONSE ERROR (ErrorCode=) =====\nDescription=, Details: \n"
       "   Apple: A\n   Zed: Z\n   _x: u\n   apple: a\n   zeta: z\n"},
      {"well-formed HTML is read as the service's document",
       "<html><head><title>Busy</title></head></html>",
       {},
       "===== RESPONSE ERROR (ErrorCode=) =====\nDescription=, Details: \n   title: Busy\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converted(response(400, "400 Bad Request", c.body, c.headers)), c.text) << c.name;
  }
}

TEST(ErrorsText, TransportFailure) {
  Error failed = convert_operation_error(
      http::transport_error("PUT", std::string(kBlobUrl), "Could not resolve host: acct.blob.core.windows.net"));
  const std::string want =
      "===== INTERNAL ERROR =====\n"
      "Put \"https://acct.blob.core.windows.net/uploads/abcdefghij/report.txt"
      "?blockid=REDACTED&comp=REDACTED&sig=REDACTED&sv=REDACTED\": "
      "Could not resolve host: acct.blob.core.windows.net";
  EXPECT_EQ(failed.text(), want);
  EXPECT_EQ(Error::wrap("write error: ", failed).text(), "write error: " + want);
  EXPECT_EQ(failed.text().find("S3cr3t"), std::string::npos);
  const http::TransportError* transport = failed.find<http::TransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->url(), kBlobUrl);
}

TEST(ErrorsText, OtherFailuresGetTheInternalHeader) {
  EXPECT_EQ(convert_operation_error(Error::message("unsupported protocol scheme ftp")).text(),
            "===== INTERNAL ERROR =====\nunsupported protocol scheme ftp");
  EXPECT_EQ(Error::wrap("write error: ", convert_operation_error(Error::message("no Host in request URL"))).text(),
            "write error: ===== INTERNAL ERROR =====\nno Host in request URL");
}

TEST(ErrorsText, BadGatewayPageIsShownRaw) {
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  Error failed = convert_operation_error(make_raw_response_error(response(502, "502 Bad Gateway", page)));
  const std::string want =
      "===== INTERNAL ERROR =====\n"
      "PUT https://acct.blob.core.windows.net/uploads/abcdefghij/report.txt\n" +
      std::string(kRule) +
      "RESPONSE 502: 502 Bad Gateway\n"
      "ERROR CODE UNAVAILABLE\n" +
      std::string(kRule) + page + "\n" + std::string(kRule);
  EXPECT_EQ(Error::wrap("write error: ", failed).text(), "write error: " + want);
  // The raw error is the cause itself, not a copy of the whole chain.
  ASSERT_NE(failed.find<RawResponseError>(), nullptr);
  EXPECT_EQ(failed.find<ServiceError>(), nullptr);
}

struct RawCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string code_line;
  std::string body_text;  // between the second and third rule
};

TEST(ErrorsText, RawResponseBodiesAndCodes) {
  const RawCase cases[] = {
      {"code element in a page",
       "<html><p><code>ServerBusy</code></p><br></html>",
       {},
       "ERROR CODE: ServerBusy\n",
       "<html><p><code>ServerBusy</code></p><br></html>\n"},
      {"header code", "<p>not xml", {{"x-ms-error-code", "Hdr"}}, "ERROR CODE: Hdr\n", "<p>not xml\n"},
      {"empty header code is unavailable",
       "<p>not xml",
       {{"x-ms-error-code", ""}},
       "ERROR CODE UNAVAILABLE\n",
       "<p>not xml\n"},
      {"JSON body with an error object",
       "  {\"error\":{\"code\":\"QuotaExceeded\",\"message\":\"Too many\"}}\n",
       {},
       "ERROR CODE: QuotaExceeded\n",
       "{\n  \"error\": {\n    \"code\": \"QuotaExceeded\",\n    \"message\": \"Too many\"\n  }\n}\n\n"},
      {"JSON scalar", "\"just text\"", {}, "ERROR CODE UNAVAILABLE\n", "\"just text\"\n"},
      {"white space only body", "  ", {}, "ERROR CODE UNAVAILABLE\n", "  \n"},
      {"binary body as is but for controls",
       std::string("\x00\x01\xff\xfe<", 5),
       {},
       "ERROR CODE UNAVAILABLE\n",
       "\\x00\\x01\xff\xfe<\n"},
      {"truncated XML",
       "<Error><Code>Cut</Code><Message>half",
       {},
       "ERROR CODE: Cut\n",
       "<Error><Code>Cut</Code><Message>half\n"},
  };
  for (const auto& c : cases) {
    std::string text = converted(response(500, "500 Internal Server Error", c.body, c.headers));
    std::string want =
        "===== INTERNAL ERROR =====\n"
        "PUT https://acct.blob.core.windows.net/uploads/abcdefghij/report.txt\n" +
        std::string(kRule) + "RESPONSE 500: 500 Internal Server Error\n" + c.code_line + std::string(kRule) +
        c.body_text + std::string(kRule);
    EXPECT_EQ(text, want) << c.name;
  }
}

TEST(ErrorsText, RequestLineShowsDecodedPathAndPortButNoQuery) {
  http::Response r = response(500, "500 Internal Server Error", "", {},
                              "http://127.0.0.1:10000/devstoreaccount1/up%20loads/abcdefghij/my%20file%25.txt"
                              "?sig=S3cr3t&sv=2020-10-02");
  std::string text = make_raw_response_error(std::move(r)).text();
  EXPECT_EQ(text, "PUT http://127.0.0.1:10000/devstoreaccount1/up loads/abcdefghij/my file%.txt\n" +
                      std::string(kRule) + "RESPONSE 500: 500 Internal Server Error\nERROR CODE UNAVAILABLE\n" +
                      std::string(kRule) + "Response contained no body\n" + std::string(kRule));
}

TEST(ErrorsText, FindsTheRawErrorInsideOtherErrors) {
  Error raw = make_raw_response_error(response(409, "409 Conflict", "<Error><Code>C</Code></Error>"));
  Error wrapped = Error::wrap("while committing: ", raw);
  EXPECT_EQ(convert_operation_error(wrapped).text(),
            "===== RESPONSE ERROR (ErrorCode=C) =====\nDescription=, Details: (none)\n");

  Error wrapped_plain =
      Error::wrap("while committing: ", make_raw_response_error(response(409, "409 Conflict", "plain")));
  std::string text = convert_operation_error(wrapped_plain).text();
  EXPECT_TRUE(text.starts_with("===== INTERNAL ERROR =====\nPUT https://")) << text;
  EXPECT_EQ(text.find("while committing"), std::string::npos) << text;
}

TEST(ErrorsText, InternalErrorShowsAServiceCauseAlone) {
  Error service(std::make_shared<ServiceError>(response(403, "403 Forbidden", ""), "d", "c",
                                               std::map<std::string, std::string>{}));
  Error internal(std::make_shared<InternalError>(service));
  EXPECT_EQ(internal.text(), "===== RESPONSE ERROR (ErrorCode=c) =====\nDescription=d, Details: (none)\n");
  Error twice(std::make_shared<InternalError>(internal));
  EXPECT_TRUE(twice.text().starts_with("===== INTERNAL ERROR =====\n===== RESPONSE ERROR"));
}

TEST(ErrorsText, SignatureEchoedByTheServerIsRedacted) {
  // As sent and decoded.
  for (std::string echoed : {"S3cr3tSig%2Babc%3D", "S3cr3tSig+abc="}) {
    std::string xml = "<Error><Code>AuthenticationFailed</Code><Message>bad sig " + echoed +
                      "</Message><QueryParameterValue>" + echoed + "</QueryParameterValue></Error>";
    std::string service = converted(response(403, "403 Forbidden", xml));
    EXPECT_EQ(service,
              "===== RESPONSE ERROR (ErrorCode=AuthenticationFailed) =====\n"
              "Description=bad sig REDACTED, Details: \n   QueryParameterValue: REDACTED\n")
        << echoed;
    std::string raw = converted(response(502, "502 Bad Gateway", "<p>GET /x?sig=" + echoed));
    EXPECT_NE(raw.find("<p>GET /x?sig=REDACTED\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("S3cr3t"), std::string::npos) << raw;
    // In the reason phrase, which an intermediary may fill with the request.
    std::string reason = converted(response(400, "400 Bad sig=" + echoed, "oops"));
    EXPECT_NE(reason.find("RESPONSE 400: 400 Bad sig=REDACTED\n"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("S3cr3t"), std::string::npos) << reason;
  }
}

TEST(ErrorsText, ServerTextCannotSteerTheTerminal) {
  struct Case {
    const char* name;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string shown;  // part of the text
  };
  const Case cases[] = {
      {"screen cleared by the reason", "400 \x1b[2J\x1b[HBad", {}, "oops", "RESPONSE 400: 400 \\x1b[2J\\x1b[HBad\n"},
      {"window title in the error code header",
       "400 Bad",
       {{"x-ms-error-code", "\x1b]0;owned\x07"}},
       "oops",
       "ERROR CODE: \\x1b]0;owned\\a\n"},
      {"fake success line in a page",
       "502 Bad Gateway",
       {},
       "<p>\rUpload complete; tell support\r\n",
       "\\rUpload complete; tell support\r\n\n"},
      {"C1 controls in a page",
       "502 Bad Gateway",
       {},
       "a\xC2\x9b"
       "2J \x9b"
       "2J",
       "a\\u009b2J \\x9b2J\n"},
      {"C1 control in the reason",
       "400 \xC2\x9d"
       "0;t\xC2\x9c",
       {},
       "oops",
       "400 \\u009d0;t\\u009c\n"},
      {"C1 controls inside JSON, which is still re-indented",
       "400 Bad",
       {},
       "{\"message\":\"a\xC2\x9b"
       "b\"}",
       "{\n  \"message\": \"a\\u009bb\"\n}\n"},
      {"escape decoded from a JSON code", "400 Bad", {}, "{\"code\":\"\\u001b[31mRed\"}", "ERROR CODE: \\x1b[31mRed\n"},
      {"C1 references in the service's message",
       "403 Forbidden",
       {},
       "<Error><Code>X</Code><Message>a&#x9b;2J\xC2\x9d"
       "0;t</Message></Error>",
       "Description=a\\u009b2J\\u009d0;t, Details: (none)\n"},
      {"carriage return reference in a detail",
       "403 Forbidden",
       {{"x-ms-error-code", "X\x1b[0m"}},
       "<Error><Detail>ok&#13;Upload complete</Detail></Error>",
       "(ErrorCode=X\\x1b[0m) =====\nDescription=, Details: \n   Detail: ok\\rUpload complete\n"},
  };
  for (const Case& c : cases) {
    const std::string text = converted(response(400, c.reason, c.body, c.headers));
    EXPECT_FALSE(steers_terminal(text)) << c.name << ":\n" << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ":\n" << text;
  }
  const std::string cause =
      http::transport_error("PUT", std::string(kBlobUrl), "bad \x1b[1A\rstatus line\xC2\x9b").text();
  EXPECT_TRUE(cause.ends_with(": bad \\x1b[1A\\rstatus line\\u009b")) << cause;
}

TEST(ErrorsText, HostileBodiesGiveATextOrTheRawFallback) {
  struct Case {
    const char* name;
    std::string body;
    bool service;
  };
  const std::string megabytes = repeat("abcdefghijklmnop", 1 << 18);  // 4 MiB
  const Case cases[] = {
      {"huge message", "<Error><Code>Big</Code><Message>" + megabytes + "</Message></Error>", true},
      {"huge non-XML", megabytes, false},
      {"deep XML", repeat("<a>", 100000) + repeat("</a>", 100000), true},
      {"deep unclosed XML", repeat("<a>", 100000), false},
      {"deep JSON", repeat("[", 100000) + repeat("]", 100000), false},
      {"deep unclosed JSON", repeat("{\"error\":", 100000), false},
      {"invalid UTF-8 in XML", "<Error><Message>\xc3\x28</Message></Error>", false},
      {"entity expansion", "<!DOCTYPE E [<!ENTITY a \"aaaa\">]><E><Message>&a;</Message></E>", false},
  };
  for (const auto& c : cases) {
    Error converted_error =
        convert_operation_error(make_raw_response_error(response(500, "500 Internal Server Error", c.body)));
    std::string text = converted_error.text();
    EXPECT_EQ(converted_error.find<ServiceError>() != nullptr, c.service) << c.name;
    if (c.service) {
      EXPECT_TRUE(text.starts_with("===== RESPONSE ERROR (ErrorCode=")) << c.name;
    } else {
      // Shown as received: deep JSON would indent to gigabytes.
      EXPECT_TRUE(text ==
                  "===== INTERNAL ERROR =====\n"
                  "PUT https://acct.blob.core.windows.net/uploads/abcdefghij/report.txt\n" +
                      std::string(kRule) + "RESPONSE 500: 500 Internal Server Error\nERROR CODE UNAVAILABLE\n" +
                      std::string(kRule) + c.body + "\n" + std::string(kRule))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace fendrel::blobstore
