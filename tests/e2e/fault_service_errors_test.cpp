// The uploader against service refusals: what it prints, its exit status,
// and that a refused upload commits nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

// Runs the built uploader against an in-process fake of the blob service and compares its exit
// status and standard error with exact expected text. A test writes a scratch file, gives the fake
// a script that answers chosen requests with an error, runs the upload, and then reads back the
// requests the fake recorded. The script has to be set before the upload starts, and the recorded
// requests show how many tries were made and whether a commit was sent. Three parameterised suites
// take their cases from tables of replies and expected output; one plain test covers a block that
// stays busy.
constexpr std::string_view kAuthMessage =
    "Server failed to authenticate the request. Make sure the value of Authorization header is formed "
    "correctly including the signature.\nRequestId:5a3c1d2e-0001-0042-7b3f-e9a1c3000000\n"
    "Time:2026-12-16T01:02:03.4567890Z";

// The service's own 403 body: a byte-order mark, a declaration, a message of
// three lines and one further element.
std::string auth_failed_body() {
  // The hex escapes end at the '<', which is no hex digit, so the byte-order mark and the
  // declaration can share one literal.
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code><Message>" +
         std::string(kAuthMessage) +
         "</Message><AuthenticationErrorDetail>Signature did not match. String to sign used was cw\n"
         "</AuthenticationErrorDetail></Error>";
}

// One refusal and the output it must produce. The name becomes the last part of the test's name,
// so it must be unique in the suite and hold only letters, digits and underscores.
struct RefusalCase {
  std::string name;
  bool refuse_block_list;  // else block 1 of a four-block upload is refused
  Reply reply;
  // All of standard error, compared for equality, trailing newlines included.
  std::string expected_err;
};
// GoogleTest finds this by argument-dependent lookup and shows the case by its name instead of
// dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServiceRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServiceRefusal, PrintsTheServiceErrorAndCommitsNothing) {
  const RefusalCase& c = GetParam();
  ScratchDir dir;
  // Three whole 1 MiB blocks and a last one of 77 bytes, numbered 0 to 3, so block 1 has blocks
  // before and after it.
  const std::string content = pattern_bytes(3 * kMiB + 77);
  const std::string file = dir.write("ledger.bin", content);
  FakeService fake;
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    // The condition ignores the try number, so a retry would be refused too and would show up in
    // the counts below.
    if (c.refuse_block_list ? is_put_block_list(r) : block_number(r) == 1u) return Action::reply_with(c.reply);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, c.expected_err);
  EXPECT_TRUE(fake.blob_paths().empty()) << "a refused upload committed a blob";
  if (c.refuse_block_list) {
    EXPECT_EQ(count_block_lists(fake), 1) << "a non-retriable refusal was retried";
    // The block list is sent only after the blocks, so all four must have arrived, once each,
    // before its refusal.
    EXPECT_EQ(put_blocks(fake).size(), 4u);
  } else {
    // With a block missing, the uploader must not even try to commit.
    EXPECT_EQ(count_block_lists(fake), 0);
    EXPECT_EQ(tries_of_block(fake, 1).size(), 1u) << "a non-retriable refusal was retried";
  }
}

// Compresses the data in one call into a gzip stream, for a reply that carries Content-Encoding:
// gzip.
std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper; 15 is the largest window.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after the init call. A buffer
  // this large lets a single deflate call with Z_FINISH complete.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Reply auth_failed() {
  // The reason phrase is the message's first line alone, since a status line cannot hold line
  // breaks; the full three lines travel in the body.
  return Reply{403,
               "Server failed to authenticate the request. Make sure the value of Authorization header is "
               "formed correctly including the signature.",
               {{"x-ms-error-code", "AuthenticationFailed"}, {"Content-Type", "application/xml"}},
               auth_failed_body()};
}

// The message keeps its line breaks in the output. Of the three closing newlines, the first
// belongs to the detail element's own text and the other two end the report, as in the cases
// without such a newline.
const std::string kAuthFailedText =
    "===== RESPONSE ERROR (ErrorCode=AuthenticationFailed) =====\n"
    "Description=" +
    std::string(kAuthMessage) +
    ", Details: \n"
    "   AuthenticationErrorDetail: Signature did not match. String to sign used was cw\n\n\n";

// A refused block is reported with "write error: " after the prefix, a refused block list without
// it; the rest of the text is the same for the same reply.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServiceRefusal,
    ::testing::Values(
        RefusalCase{"PutBlock403", false, auth_failed(), "Uploading blob: write error: " + kAuthFailedText},
        RefusalCase{"PutBlockList403", true, auth_failed(), "Uploading blob: " + kAuthFailedText},
        // An intermediary may compress the error body; it is shown decoded.
        RefusalCase{"PutBlock403Gzipped", false,
                    [] {
                      Reply r = auth_failed();
                      r.headers.emplace_back("Content-Encoding", "gzip");
                      r.body = gzip(r.body);
                      return r;
                    }(),
                    "Uploading blob: write error: " + kAuthFailedText},
        RefusalCase{"PutBlock404CodeAndMessageOnly", false,
                    Reply{404,
                          "The specified container does not exist.",
                          {{"x-ms-error-code", "ContainerNotFound"}},
                          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Error>\n  <Code>ContainerNotFound</Code>\n"
                          "  <Message>The specified container does not exist.</Message>\n</Error>\n"},
                    "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=ContainerNotFound) =====\n"
                    "Description=The specified container does not exist., Details: (none)\n\n"},
        RefusalCase{"PutBlockEmptyBodyWithCodeHeader", false,
                    Reply{409, "Conflict", {{"x-ms-error-code", "BlobImmutableDueToPolicy"}}, ""},
                    "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=BlobImmutableDueToPolicy) "
                    "=====\nDescription=, Details: (none)\n\n"},
        // 200 is not the 201 that Put Block must answer: a failure, not a success.
        RefusalCase{"PutBlockAnswered200", false, Reply{200, "OK", {}, ""},
                    "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=) =====\n"
                    "Description=, Details: (none)\n\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return param_info.param.name; });

// A block busy on every try: after the fourth try that try's own response
// is reported, like any refusal.
TEST(RetriesExhausted, ReportsTheLastResponse) {
  ScratchDir dir;
  const std::string file = dir.write("busy.bin", pattern_bytes(2 * kMiB));
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (!is_put_block(r)) return std::nullopt;
    // The try number goes into the message and into an extra element, so the output itself tells
    // which of the four responses was reported.
    const std::string n = std::to_string(r.attempt);
    // Retry-After keeps the test short: three waits of one second between the four tries, in place
    // of the longer back-off.
    return Action::reply_with(Reply{503,
                                    "Server Busy",
                                    {{"x-ms-error-code", "ServerBusy"}, {"Retry-After", "1"}},
                                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ServerBusy</Code>"
                                    "<Message>Busy, try " +
                                        n + ".</Message><Try>" + n + "</Try></Error>"});
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 1);
  // Elements other than Code and Message are listed under Details, which is why Try appears there.
  // The full stop before the comma is the message's own.
  EXPECT_EQ(result.err,
            "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=ServerBusy) =====\n"
            "Description=Busy, try 4., Details: \n"
            "   Try: 4\n\n");
  EXPECT_EQ(tries_of_block(fake, 0).size(), 4u);
  EXPECT_EQ(count_block_lists(fake), 0);
}

// Two blocks fail with different codes; the one that failed first is the
// one reported, whatever its block number.
struct TwoFailuresCase {
  std::string name;
  // How long the fake holds back the answer to each block. The gap between the two must be wide
  // enough that the order of the failures does not depend on the machine's load.
  std::chrono::milliseconds block0_delay;
  std::chrono::milliseconds block1_delay;
  std::string expected_code;
};
void PrintTo(const TwoFailuresCase& c, std::ostream* os) { *os << c.name; }

class TwoFailingBlocks : public ::testing::TestWithParam<TwoFailuresCase> {};

TEST_P(TwoFailingBlocks, OnlyTheFirstFailureIsReported) {
  const TwoFailuresCase& c = GetParam();
  ScratchDir dir;
  // Above 16 MiB: 2 MiB blocks, two in flight, so blocks 0 and 1 overlap.
  const std::string file = dir.write("pair.bin", pattern_bytes(20 * kMiB));
  FakeService fake;
  // Both statuses are ones the uploader does not retry, so each block fails at its first answer,
  // and the shorter delay decides which failure comes first.
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    Action a;
    if (block_number(r) == 0u) {
      a = Action::reply_with(service_error(403, "Forbidden", "AuthorizationPermissionMismatch", "Not allowed."));
      a.delay = c.block0_delay;
    } else if (block_number(r) == 1u) {
      a = Action::reply_with(service_error(409, "Conflict", "BlobImmutableDueToPolicy", "Immutable."));
      a.delay = c.block1_delay;
    } else {
      return std::nullopt;
    }
    return a;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  EXPECT_EQ(result.exit_status, 1);
  const std::string head =
      "Uploading blob: write error: ===== RESPONSE ERROR (ErrorCode=" + c.expected_code + ") =====\n";
  // Only the start is compared, as the rest depends on the message. The search below begins after
  // this head because the head itself contains the "=====" marks.
  EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
  // One failure line: the header appears once and no other code shows.
  EXPECT_EQ(result.err.find("=====", head.size()), std::string::npos) << result.err;
  EXPECT_EQ(count_block_lists(fake), 0);
  EXPECT_TRUE(fake.blob_paths().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoFailingBlocks,
    ::testing::Values(TwoFailuresCase{"Block0First", 50ms, 700ms, "AuthorizationPermissionMismatch"},
                      TwoFailuresCase{"Block1First", 700ms, 50ms, "BlobImmutableDueToPolicy"}),
    [](const ::testing::TestParamInfo<TwoFailuresCase>& param_info) { return param_info.param.name; });

// Responses that are not the service's XML: the raw response is shown after
// the internal-error header, with the decoded path and without the query.
struct RawResponseCase {
  std::string name;
  Reply reply;
  // 4 for a status the uploader retries, 1 for one it reports at once.
  int expected_tries;
  std::string expected_code_line;
  std::string expected_body;
};
void PrintTo(const RawResponseCase& c, std::ostream* os) { *os << c.name; }

class RawResponse : public ::testing::TestWithParam<RawResponseCase> {};

TEST_P(RawResponse, ShowsTheResponseWithoutTheQuery) {
  const RawResponseCase& c = GetParam();
  ScratchDir dir;
  // At 1000 bytes the file is a single block, so every Put Block recorded is a try of the same
  // one. The space in the name is percent-encoded in the request, which shows whether the output
  // has the decoded path.
  const std::string file = dir.write("quarterly report.bin", pattern_bytes(1000));
  FakeService fake;
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::reply_with(c.reply);
    return std::nullopt;
  });

  ProgramResult result = run_upload(container_url(fake), file);

  auto tries = put_blocks(fake);
  // Fatal on mismatch, because the first recorded try is read next.
  ASSERT_EQ(tries.size(), static_cast<std::size_t>(c.expected_tries));
  // The path holds an identifier that differs from run to run, so it is taken from the request and
  // checked for its shape before the expected text is built from it.
  const std::string path = decode_path(tries[0].path);
  ASSERT_TRUE(std::regex_match(path, std::regex("/faultbox/[a-z2-7]{10}/quarterly report\\.bin"))) << path;
  EXPECT_EQ(result.exit_status, 1);
  // The URL line ends right after the path, so a query printed by the uploader would break the
  // comparison. The status appears twice, as in "RESPONSE 502: 502 Bad Gateway".
  EXPECT_EQ(result.err,
            "Uploading blob: write error: ===== INTERNAL ERROR =====\n"
            "PUT http://127.0.0.1:" +
                std::to_string(fake.port()) + path + "\n" + rule() + "\n" + "RESPONSE " +
                std::to_string(c.reply.status) + ": " + std::to_string(c.reply.status) + " " + c.reply.reason + "\n" +
                c.expected_code_line + "\n" + rule() + "\n" + c.expected_body + "\n" + rule() + "\n\n");
  EXPECT_EQ(count_block_lists(fake), 0);
}

// Has no code element, so no error code can be found, and its CRLF line ends must come through
// unchanged.
const std::string kNginxPage =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
// The code sits in a lower-case tag with spaces around it; the expected line has it trimmed, as
// "ERROR CODE: Throttled".
const std::string kPageWithCode = "<html><body><p>Upstream said <code> Throttled </code></p><hr></body></html>";
// Nested objects, an array, a number, a boolean and a null, so that the re-indenting is tried on
// each kind of value.
const std::string kJsonError = R"({"error":{"message":"The request body is too large.","code":"RequestBodyTooLarge",)"
                               R"("innererror":{"limits":[4194304,"4MiB"],"retryable":false,"ratio":null}}})";
// The same document indented by two spaces, with the keys in the order they were sent: message
// stays before code.
const std::string kJsonIndented = R"({
  "error": {
    "message": "The request body is too large.",
    "code": "RequestBodyTooLarge",
    "innererror": {
      "limits": [
        4194304,
        "4MiB"
      ],
      "retryable": false,
      "ratio": null
    }
  }
})";

// HTML bodies are expected back byte for byte, the JSON one re-indented. The 413 is not retried,
// so it needs no Retry-After.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RawResponse,
    ::testing::Values(
        // Retriable: four tries, one second apart, then the last response.
        RawResponseCase{"Html502",
                        Reply{502, "Bad Gateway", {{"Retry-After", "1"}, {"Content-Type", "text/html"}}, kNginxPage}, 4,
                        "ERROR CODE UNAVAILABLE", kNginxPage},
        RawResponseCase{
            "Html504WithCodeTag",
            Reply{504, "Gateway Timeout", {{"Retry-After", "1"}, {"Content-Type", "text/html"}}, kPageWithCode}, 4,
            "ERROR CODE: Throttled", kPageWithCode},
        RawResponseCase{"Json413", Reply{413, "Payload Too Large", {{"Content-Type", "application/json"}}, kJsonError},
                        1, "ERROR CODE: RequestBodyTooLarge", kJsonIndented}),
    [](const ::testing::TestParamInfo<RawResponseCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel::test
