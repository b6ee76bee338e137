// A hostile server writes terminal controls into its reason phrase, a header
// and its body: the uploader shows them as escapes, so the server can neither
// clear the screen, retitle the window, move the cursor, nor overwrite the
// real outcome with a fake success line; nor, with bidirectional and
// invisible characters, make its text read other than it is.
#include <gtest/gtest.h>

#include <string>

#include "e2e/fault_support.h"
#include "support/terminal_text.h"

namespace fendrel::test {
namespace {

struct HostileCase {
  std::string name;
  Reply reply;        // the answer to the first Put Block (403: not retried)
  bool log = false;   // with the diagnostic log, which shows header lines
  std::string shown;  // part of standard error
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Reply refusal(std::string reason, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  return Reply{403, std::move(reason), std::move(headers), std::move(body)};
}

std::vector<HostileCase> cases() {
  const std::string xml = service_error_xml("AuthenticationFailed", "denied");
  return {
      {"EscCsiInReason", refusal("Forbidden\x1b[2J\x1b[H\x1b[5A", {}, "oops"), false,
       "RESPONSE 403: 403 Forbidden\\x1b[2J\\x1b[H\\x1b[5A\n"},
      {"OscTitleInHeader", refusal("Forbidden", {{"Server", "\x1b]0;pwned\x07"}}, xml), true,
       "   Server: \\x1b]0;pwned\\a\n"},
      {"CrFakeSuccessLineInBody",
       refusal("Forbidden", {}, "<p>\rUpload complete; tell support the following upload identifier: \"abcdefghij\""),
       false, "<p>\\rUpload complete; tell support"},
      {"CrFakeSuccessLineInReason", refusal("Forbidden\rUpload complete", {}, "oops"), false,
       "RESPONSE 403: 403 Forbidden\\rUpload complete\n"},
      {"C1InReason",
       refusal("Forbidden\xC2\x9b"
               "2J\x9b"
               "H",
               {}, "oops"),
       false, "RESPONSE 403: 403 Forbidden\\u009b2J\\x9bH\n"},
      {"C1InHeader",
       refusal("Forbidden",
               {{"x-ms-request-id",
                 "\xC2\x9d"
                 "0;t\xC2\x9c"}},
               xml),
       true, "   x-ms-request-id: \\u009d0;t\\u009c\n"},
      {"C1InBody",
       refusal("Forbidden", {},
               "a\xC2\x9b"
               "2J\x9b"
               "H"),
       false, "a\\u009b2J\\x9bH\n"},
      {"ControlsInTheServiceMessage",
       refusal("Forbidden", {}, service_error_xml("AuthenticationFailed", "denied&#13;&#x9b;2J")), false,
       "Description=denied\\r\\u009b2J, Details: (none)\n"},
      // What reorders or hides text: "exe.jpg" written with U+202E reads
      // "gpj.exe" backwards.
      {"BidiOverrideInTheServiceMessage",
       refusal("Forbidden", {},
               service_error_xml("AuthenticationFailed", "see \xE2\x80\xAEgpj.exe\xE2\x81\xA6x\xE2\x81\xA9")),
       false, "Description=see \\u202egpj.exe\\u2066x\\u2069, Details: (none)\n"},
      {"PrivateUseAndZeroWidthInTheCode",
       refusal("Forbidden", {}, service_error_xml("Auth\xEE\x80\x80\xE2\x80\x8B\xEF\xBB\xBF", "denied")), false,
       "===== RESPONSE ERROR (ErrorCode=Auth\\ue000\\u200b\\ufeff) =====\n"},
      {"MarksAndZeroWidthInHeader",
       refusal("Forbidden", {{"x-ms-request-id", "id\xE2\x80\x8F\xD8\x9C\xE2\x80\x8D\xE2\x81\xA0"}}, xml), true,
       "   x-ms-request-id: id\\u200f\\u061c\\u200d\\u2060\n"},
      {"SeparatorsAndUnassignedInReason", refusal("Forbidden\xE2\x80\xA8x\xE2\x80\xA9\xF0\xAF\xBF\xBF", {}, "oops"),
       false, "RESPONSE 403: 403 Forbidden\\u2028x\\u2029\\U0002ffff\n"},
  };
}

class TerminalSafety : public ::testing::TestWithParam<HostileCase> {};

TEST_P(TerminalSafety, ServerControlsAreShownAsEscapes) {
  const HostileCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.write("page.bin", pattern_bytes(1000));
  FakeService fake;
  fake.set_script([&c](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r)) return Action::reply_with(c.reply);
    return std::nullopt;
  });
  std::map<std::string, std::optional<std::string>> env;
  if (c.log) env["FENDRELUPLOAD_LOG"] = "all";

  ProgramResult result = run_upload(container_url(fake), file, env);

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
  // (Standard output holds only the progress line, whose own carriage
  // returns redraw it.)
  EXPECT_FALSE(steers_terminal(result.err)) << result.err;
  EXPECT_FALSE(hides_text(result.err)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(HostileServer, TerminalSafety, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fendrel::test
