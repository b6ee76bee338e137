// The secret sweep: the uploader runs through its failure paths with the
// diagnostic log on and a SAS whose signature is recognisable in each of its
// forms (as sent, percent-decoded, form-decoded, escaped), echoed back by the service
// wherever a response can carry it; the signature shows nowhere in standard
// output or standard error.
#include <gtest/gtest.h>

#include <string>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

// The signature as sent; its distinctive stem is common to every form.
constexpr std::string_view kSweepSig = "SwEeP7Qx9Zr%2BwL4%3D";
constexpr std::string_view kStem = "SwEeP7Qx9Zr";
// As sent, decoded, with lower-case escapes, JSON-escaped and as character
// references: each keeps the stem, so any form left unredacted shows.
const std::string kEchoes =
    "SwEeP7Qx9Zr%2BwL4%3D SwEeP7Qx9Zr+wL4= SwEeP7Qx9Zr%2bwL4%3d SwEeP7Qx9Zr\\u002BwL4\\u003d "
    "SwEeP7Qx9Zr\\u002bwL4= SwEeP7Qx9Zr&#43;wL4&#61; SwEeP7Qx9Zr&#x2B;wL4&#x3d;";

struct SweepCase {
  std::string name;
  Script script;
  std::string url_suffix = {};  // replaces the usual SAS query when set
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

std::string sweep_query() { return "?sv=2020-10-02&sr=c&sp=cw&sig=" + std::string(kSweepSig); }

Script on_block(Action action, int tries = 4) {
  return [action, tries](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block(r) && r.attempt <= tries) return action;
    return std::nullopt;
  };
}

Script on_block_list(Action action) {
  return [action](const RecordedRequest& r) -> std::optional<Action> {
    if (is_put_block_list(r)) return action;
    return std::nullopt;
  };
}

Action echo(int status, std::string reason, std::string content_type, std::string body,
            std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("Content-Type", std::move(content_type));
  more.emplace_back("Retry-After", "1");
  return Action::reply_with(Reply{status, std::move(reason), std::move(more), std::move(body)});
}

std::vector<SweepCase> cases() {
  const std::string xml = "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>sig " + kEchoes +
                          "</Message><Url>https://x/c?sig=" + std::string(kSweepSig) + "</Url></Error>";
  const std::string json = "{\"error\":{\"code\":\"" + std::string(kSweepSig) + "\",\"message\":\"" + kEchoes + "\"}}";
  const std::string html = "<html><body>" + kEchoes + "</body></html>";
  return {
      {"Block403Xml",
       on_block(echo(403, "Forbidden", "application/xml", xml, {{"x-ms-error-code", "AuthenticationFailed"}}))},
      {"BlockList403Xml", on_block_list(echo(403, "Forbidden", "application/xml", xml))},
      {"Block413Json", on_block(echo(413, "Payload Too Large", "application/json", json))},
      {"Block502HtmlExhausted", on_block(echo(502, "Bad Gateway", "text/html", html))},
      {"Block400ReasonEcho", on_block(echo(400, "Bad " + kEchoes, "text/plain", ""))},
      {"Block400CodeHeaderEcho", on_block(echo(400, "Bad Request", "text/plain", "x", {{"x-ms-error-code", kEchoes}}))},
      {"Block201BadHeaderEcho",
       on_block(echo(201, "Created", "text/plain", "", {{"x-ms-request-server-encrypted", "SwEeP7Qx9Zr+wL4="}}))},
      {"BlockList201BadDateEcho", on_block_list(echo(201, "Created", "text/plain", "", {{"Last-Modified", kEchoes}}))},
      {"DroppedMidBodyThenRedirected",
       [](const RecordedRequest& r) -> std::optional<Action> {
         if (is_put_block(r) && r.attempt == 1) return Action::drop_mid_body(1000);
         if (is_put_block(r) && r.query.find("moved") == std::string::npos) {
           return Action::reply_with(307, "Temporary Redirect",
                                     {{"Location", r.target + "&moved=" + std::string(kSweepSig)}});
         }
         return std::nullopt;
       }},
      {"UnsupportedScheme", nullptr, "ftp"},
      {"UnparsableUrl", nullptr, "bad"},
  };
}

class SecretSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SecretSweep, SignatureShowsNowhere) {
  const SweepCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.write("secret.bin", pattern_bytes(kMiB + 99));
  FakeService fake;
  if (c.script) fake.set_script(c.script);
  std::string url = fake.url(std::string(kContainer) + sweep_query());
  if (c.url_suffix == "ftp") url = "ftp://127.0.0.1:" + std::to_string(fake.port()) + "/c" + sweep_query();
  if (c.url_suffix == "bad") url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/c%zz" + sweep_query();

  ProgramOptions options;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                        "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    options.env[v] = std::nullopt;
  }
  options.env["FENDRELUPLOAD_LOG"] = "all";
  options.timeout = std::chrono::seconds(60);
  ProgramResult result = run_program({FENDREL_TEST_BINARY, "--url=" + url, file}, options);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out.find(kStem), std::string::npos) << "signature on standard output";
  EXPECT_EQ(result.err.find(kStem), std::string::npos) << "signature on standard error:\n" << result.err;
  // The failure paths did run: each case but the redirect fails.
  if (c.name.starts_with("Dropped")) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
  } else {
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(count_block_lists(fake) > 0, c.name.starts_with("BlockList"));
  }
  EXPECT_TRUE(fake.blob_paths().empty() == (result.exit_status != 0)) << "a failed upload committed a blob";
}

INSTANTIATE_TEST_SUITE_P(FailurePaths, SecretSweep, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param_info) { return param_info.param.name; });

// The container URL typed wherever a user in a hurry puts it: the command
// line's error line shows no signature either.
TEST(SecretSweepCommandLine, SignatureShowsNowhereWhereverTheUrlIsTyped) {
  ScratchDir dir;
  const std::string file = dir.write("secret.bin", "x");
  const std::string url = "https://acct.blob.core.windows.net/c" + sweep_query();
  const std::string user_url = "https://ann:" + std::string(kStem) + "@h/c";
  const std::vector<std::vector<std::string>> typed = {
      {url},                        // where the file goes
      {file, url},                  // after the file, --url forgotten
      {"-url", url, file},          // -u with the value "rl", then the URL as the file
      {file, "--url", "-x" + url},  // a value that looks like a flag
      {file, "--url", "--url=" + url},
      {"--help=" + url},
      {"--" + url},           // an unknown flag
      {file, url.substr(8)},  // without its scheme
      {file, "https:/" + url.substr(8)},
      {file, user_url},
  };
  for (const std::vector<std::string>& args : typed) {
    std::vector<std::string> argv = {FENDREL_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result = run_program(argv, ProgramOptions{});
    EXPECT_EQ(result.exit_status, 1) << args.back();
    EXPECT_TRUE(result.err.starts_with("fendrelupload: error: ")) << result.err;
    EXPECT_EQ(result.err.find(kStem), std::string::npos) << "signature on standard error:\n" << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace fendrel::test
