// The request pipeline's stages, driven through an in-process transport:
// header checks, identification, retries and their waits, cancellation and
// the diagnostic log.
#include "blobstore/pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blobstore/errors.h"
#include "build_config.h"
#include "http/transport_error.h"
#include "support/http_date.h"

namespace fendrel::blobstore {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::http_date;

constexpr std::string_view kUrl =
    "https://acct.blob.core.windows.net/c/f?comp=block&blockid=QUFB&sv=2020-10-02&sig=TOPSECRETsignature%3D";

// One try as the transport saw it.
struct Seen {
  std::string method;
  std::string url;
  http::Headers headers;
  std::string body;
};

// Answers the n-th try with replies[n], the last reply repeating.
class ScriptedTransport final : public http::Transport {
 public:
  explicit ScriptedTransport(std::vector<Expected<http::Response>> replies) : replies_(std::move(replies)) {}

  Expected<http::Response> round_trip(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{request.method, http::write_url(request.url), request.headers,
                         std::string(reinterpret_cast<const char*>(request.body.data()), request.body.size())});
    return replies_[std::min(seen_.size(), replies_.size()) - 1];
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Expected<http::Response>> replies_;
  std::vector<Seen> seen_;
};

Expected<http::Response> reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Response r;
  r.status = status;
  r.status_text = std::to_string(status) + " Whatever";
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

Expected<http::Response> broken(std::string cause) {
  return fail(http::transport_error("PUT", std::string(kUrl), cause));
}

// A pipeline over a scripted transport that records its waits instead of
// sleeping and keeps the diagnostic lines.
struct Harness {
  explicit Harness(std::vector<Expected<http::Response>> replies, bool log = false)
      : transport(std::make_shared<ScriptedTransport>(std::move(replies))) {
    PipelineOptions options;
    options.transport = transport;
    options.log_enabled = log;
    options.log_sink = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    options.wait = [this](nanoseconds delay, const http::CancellationSignal*) {
      std::lock_guard lock(mutex);
      waits.push_back(delay);
      return false;
    };
    pipeline = Pipeline::create(std::move(options));
  }

  Expected<http::Response> put(std::string_view body = "block bytes",
                               const http::CancellationSignal* cancel = nullptr) {
    auto request = http::make_request("PUT", kUrl);
    EXPECT_TRUE(request.has_value());
    body_storage = std::string(body);
    http::attach_body(*request, std::as_bytes(std::span(body_storage)), "application/octet-stream");
    request->headers.set("x-ms-version", "2020-10-02");
    request->headers.set("Accept", "application/xml");
    request->cancel = cancel;
    return pipeline->send(*request);
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }

  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<const Pipeline> pipeline;
  std::mutex mutex;
  std::vector<nanoseconds> waits;
  std::vector<std::string> lines;
  std::string body_storage;
};

struct StatusCase {
  const char* name;
  std::vector<int> statuses;
  std::size_t tries;
  int final_status;
};

class RetryByStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RetryByStatus, TriesAndReturnsTheLastResponseWithoutError) {
  const StatusCase& c = GetParam();
  std::vector<Expected<http::Response>> replies;
  for (int s : c.statuses) replies.push_back(reply(s));
  Harness h(std::move(replies));
  auto result = h.put();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, c.final_status);
  auto seen = h.transport->seen();
  ASSERT_EQ(seen.size(), c.tries);
  EXPECT_EQ(h.waits.size(), c.tries - 1);
  for (const auto& s : seen) EXPECT_EQ(s.body, "block bytes") << "every try sends the whole body";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryByStatus,
    testing::Values(StatusCase{"AlwaysBusy", {503}, 4, 503},
                    StatusCase{"BusyThenCreated", {503, 503, 503, 201}, 4, 201},
                    StatusCase{"Timeout408", {408, 201}, 2, 201}, StatusCase{"TooMany429", {429, 201}, 2, 201},
                    StatusCase{"Internal500", {500, 201}, 2, 201}, StatusCase{"BadGateway502", {502, 201}, 2, 201},
                    StatusCase{"Gateway504", {504, 504, 504, 504}, 4, 504}, StatusCase{"Created", {201}, 1, 201},
                    StatusCase{"BadRequest", {400, 201}, 1, 400}, StatusCase{"Forbidden", {403, 201}, 1, 403},
                    StatusCase{"NotFound", {404, 201}, 1, 404}, StatusCase{"Conflict", {409, 201}, 1, 409},
                    StatusCase{"NotImplemented", {501, 201}, 1, 501}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Retry, ComputedWaitsGrowWithinTheirBounds) {
  Harness h({reply(503)});
  ASSERT_TRUE(h.put().has_value());
  ASSERT_EQ(h.waits.size(), 3u);
  const std::pair<nanoseconds, nanoseconds> bounds[] = {{3200ms, 5200ms}, {9600ms, 15600ms}, {22400ms, 36400ms}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(h.waits[i], bounds[i].first) << "wait " << i;
    EXPECT_LT(h.waits[i], bounds[i].second) << "wait " << i;
  }
}

TEST(Retry, TransportFailuresAreRetriedAndTheLastOneReturned) {
  Harness h({broken("reset 1"), broken("reset 2"), broken("reset 3"), broken("reset 4"), reply(201)});
  auto result = h.put();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find<http::TransportError>(), nullptr);
  EXPECT_EQ(result.error().find<http::TransportError>()->cause_text(), "reset 4");
  EXPECT_EQ(h.transport->seen().size(), 4u);
  EXPECT_EQ(h.waits.size(), 3u);
}

TEST(Retry, TransportFailureThenSuccess) {
  Harness h({broken("reset"), reply(201)});
  auto result = h.put();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(h.transport->seen().size(), 2u);
}

struct RetryAfterCase {
  const char* name;
  std::string value;
  nanoseconds min;  // inclusive
  nanoseconds max;  // exclusive
};

class RetryAfter : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, SetsTheFirstWait) {
  const auto& c = GetParam();
  Harness h({reply(503, {{"Retry-After", c.value}}), reply(201)});
  ASSERT_TRUE(h.put().has_value());
  ASSERT_EQ(h.waits.size(), 1u);
  EXPECT_GE(h.waits[0], c.min);
  EXPECT_LT(h.waits[0], c.max);
}

const auto kNow = std::chrono::system_clock::now();

INSTANTIATE_TEST_SUITE_P(Values, RetryAfter,
                         testing::Values(RetryAfterCase{"Seconds", "2", 2s, 2s + 1ns},
                                         RetryAfterCase{"TenMinutesIsHonoured", "600", 600s, 600s + 1ns},
                                         RetryAfterCase{"LongerIsCutToTenMinutes", "9223372036", 600s, 600s + 1ns},
                                         RetryAfterCase{"DistantDateIsCutToTenMinutes", "Fri, 31 Dec 9999 23:59:59 GMT",
                                                        600s, 600s + 1ns},
                                         RetryAfterCase{"ZeroFallsBack", "0", 3200ms, 5200ms},
                                         RetryAfterCase{"NegativeFallsBack", "-3", 3200ms, 5200ms},
                                         RetryAfterCase{"GarbageFallsBack", "soon", 3200ms, 5200ms},
                                         RetryAfterCase{"FutureDate", http_date(kNow + 90s), 80s, 91s},
                                         RetryAfterCase{"PastDateFallsBack", http_date(kNow - 90s), 3200ms, 5200ms}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Retry, CancellationCutsAWaitShort) {
  auto transport = std::make_shared<ScriptedTransport>(std::vector<Expected<http::Response>>{reply(503)});
  PipelineOptions options;
  options.transport = transport;
  options.log_enabled = false;
  auto pipeline = Pipeline::create(options);  // real waits: the first is over 3 s
  http::CancellationSignal cancel;
  auto request = http::make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  request->cancel = &cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = pipeline->send(*request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  raiser.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(transport->seen().size(), 1u);
}

TEST(Retry, NoFurtherTryOnceCancelled) {
  http::CancellationSignal cancel;
  cancel.raise();
  Harness h({reply(503), reply(201)}, /*log=*/true);
  auto result = h.put("x", &cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_EQ(h.transport->seen().size(), 1u);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_NE(h.log_text().find("Retry: abort due to context canceled\n"), std::string::npos);
}

TEST(Retry, SuccessWhileCancelledIsStillSuccess) {
  http::CancellationSignal cancel;
  cancel.raise();
  Harness h({reply(201)});
  auto result = h.put("x", &cancel);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 201);
}

struct HeaderCase {
  const char* name;
  std::string header_name;
  std::string header_value;
  std::string error;  // empty: accepted
};

class HeaderValidation : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderValidation, RejectsBeforeAnythingIsSent) {
  const auto& c = GetParam();
  Harness h({reply(201)});
  auto request = http::make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  request->headers.add(c.header_name, c.header_value);
  auto result = h.pipeline->send(*request);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(h.transport->seen().size(), 1u);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(h.transport->seen().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderValidation,
    testing::Values(HeaderCase{"EmptyName", "", "v", "invalid header field name \"\""},
                    HeaderCase{"SpaceInName", "X Bad", "v", "invalid header field name \"X Bad\""},
                    HeaderCase{"ColonInName", "X:Bad", "v", "invalid header field name \"X:Bad\""},
                    HeaderCase{"NewlineInName", "X\nBad", "v", "invalid header field name \"X\\nBad\""},
                    HeaderCase{"CrLfInValue", "X-Test", "a\r\nInjected: 1",
                               "invalid header field value \"a\\r\\nInjected: 1\" for key X-Test"},
                    HeaderCase{"NulInValue", "X-Test", std::string("a\0b", 3),
                               "invalid header field value \"a\\x00b\" for key X-Test"},
                    HeaderCase{"DelInValue", "X-Test", "a\x7f", "invalid header field value \"a\\x7f\" for key X-Test"},
                    HeaderCase{"TabAndSpaceAllowed", "X-Test", "a\tb c", ""},
                    HeaderCase{"NonAsciiAllowed", "X-Test", "caf\xc3\xa9", ""},
                    HeaderCase{"TokenPunctuationAllowed", "X-!#$%&'*+-.^_`|~", "v", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Identification, UserAgentAndNothingElseIsAdded) {
  Harness h({reply(201)});
  ASSERT_TRUE(h.put().has_value());
  auto seen = h.transport->seen();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : seen[0].headers.fields()) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "Content-Length", "x-ms-version", "Accept", "User-Agent"}));
  const std::string ua(*seen[0].headers.get("User-Agent"));
  EXPECT_TRUE(std::regex_match(ua, std::regex(R"(fendrelupload-blob/v\d+\.\d+\.\d+ \([a-z+]+/\d+\.\d+\.\d+; linux\))")))
      << ua;
}

TEST(Identification, CallersUserAgentFollowsOurs) {
  Harness h({reply(201)});
  auto request = http::make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  request->headers.set("user-agent", "helper/2.0");
  ASSERT_TRUE(h.pipeline->send(*request).has_value());
  const std::string ua(*h.transport->seen()[0].headers.get("User-Agent"));
  EXPECT_TRUE(ua.starts_with("fendrelupload-blob/v")) << ua;
  EXPECT_TRUE(ua.ends_with("; linux) helper/2.0")) << ua;
}

// The diagnostic switch reads the environment when the pipeline is built.
class LogSwitch : public testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(LogSwitch, OnlyExactlyAllTurnsItOn) {
  const auto [value, on] = GetParam();
  if (value == nullptr) {
    unsetenv("FENDRELUPLOAD_LOG");
  } else {
    setenv("FENDRELUPLOAD_LOG", value, 1);
  }
  std::vector<std::string> lines;
  PipelineOptions options;
  options.transport = std::make_shared<ScriptedTransport>(std::vector<Expected<http::Response>>{reply(201)});
  options.log_sink = [&](std::string_view line) { lines.emplace_back(line); };
  auto pipeline = Pipeline::create(options);
  unsetenv("FENDRELUPLOAD_LOG");
  auto request = http::make_request("PUT", kUrl);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(pipeline->send(*request).has_value());
  EXPECT_EQ(!lines.empty(), on);
}

INSTANTIATE_TEST_SUITE_P(Values, LogSwitch,
                         testing::Values(std::pair<const char*, bool>{"all", true},
                                         std::pair<const char*, bool>{"ALL", false},
                                         std::pair<const char*, bool>{"1", false},
                                         std::pair<const char*, bool>{"all ", false},
                                         std::pair<const char*, bool>{nullptr, false}));

TEST(DiagnosticLog, ShowsEachTryWithSecretsRedacted) {
  Harness h({reply(503, {{"x-ms-request-id", "req-1"}, {"x-ms-error-code", "ServerBusy"}}), reply(201)},
            /*log=*/true);
  ASSERT_TRUE(h.put().has_value());
  const std::regex line_shape(
      R"(\[[A-Z][a-z]{2} [ 1-3][0-9] \d{2}:\d{2}:\d{2}\.\d{6}\] (Request|Response|Retry): [\s\S]*\n)");
  std::vector<std::string> events;
  for (const auto& line : h.lines) {
    EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
    events.push_back(line.substr(line.find("] ") + 2, line.find(": ", line.find("] ")) - line.find("] ") - 2));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"Retry", "Request", "Response", "Retry", "Retry", "Retry", "Request",
                                              "Response", "Retry"}));
  const std::string log = h.log_text();
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << log;
  const std::string sanitized =
      "https://acct.blob.core.windows.net/c/f?blockid=REDACTED&comp=REDACTED&sig=REDACTED&sv=REDACTED";
  for (const std::string& expected : std::vector<std::string>{
           "Retry: \n=====> Try=1 PUT " + sanitized + "\n",
           "Request: ==> OUTGOING REQUEST (Try=1)\n   PUT " + sanitized + "\n" +
               "   Accept: application/xml\n   Content-Length: 11\n   Content-Type: application/octet-stream\n",
           std::string("   x-ms-version: REDACTED\n"),
           std::string("Retry: response 503\n"),
           std::string("Retry: End Try #1, Delay="),
           std::string("   RESPONSE Status: 503 Whatever\n   x-ms-error-code: REDACTED\n   x-ms-request-id: req-1\n"),
           std::string("==> OUTGOING REQUEST (Try=2)\n"),
           std::string("Retry: response 201\n"),
       }) {
    EXPECT_NE(log.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << log;
  }
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(Response: ==> REQUEST/RESPONSE \(Try=2/[0-9.]+(ns|µs|ms|s), OpTime=[0-9.]+(ns|µs|ms|s)\) -- RESPONSE RECEIVED\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(End Try #1, Delay=(3\.[2-9]|4\.\d|5\.[01])\d*s\n)"))) << log;
}

TEST(DiagnosticLog, TransportFailureShowsTheErrorAndMaxRetries) {
  Harness h({broken("could not resolve host")}, /*log=*/true);
  ASSERT_FALSE(h.put().has_value());
  const std::string log = h.log_text();
  EXPECT_NE(log.find("-- REQUEST ERROR\n"), std::string::npos);
  EXPECT_NE(
      log.find(
          "   --------------------------------------------------------------------------------\n   ERROR:\n"
          "Put \"https://acct.blob.core.windows.net/c/f?blockid=REDACTED&comp=REDACTED&sig=REDACTED&sv=REDACTED\": "
          "could not resolve host\n"
          "fendrelupload " +
          std::string(build::kVersion) + " "),
      std::string::npos)
      << "no frame trace after the error:\n"
      << log;
  EXPECT_NE(log.find("Retry: error Put \""), std::string::npos);
  EXPECT_NE(log.find("Retry: MaxRetries 3 exceeded\n"), std::string::npos);
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos);
}

TEST(DiagnosticLog, SignatureEchoedInTheReasonOrAHeaderIsRedacted) {
  Expected<http::Response> echoing = reply(201, {{"x-ms-request-id", "TOPSECRETsignature="}});
  echoing->status_text = "201 TOPSECRETsignature%3D";
  Harness h({echoing}, /*log=*/true);
  ASSERT_TRUE(h.put().has_value());
  const std::string log = h.log_text();
  EXPECT_NE(log.find("   RESPONSE Status: 201 REDACTED\n   x-ms-request-id: REDACTED\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << log;
}

TEST(DiagnosticLog, ServerTextCannotSteerTheTerminal) {
  Expected<http::Response> hostile = reply(201, {{"x-ms-request-id",
                                                  "\x1b[2J\xC2\x9b"
                                                  "1A"},
                                                 {"Server", "ok\rDone"},
                                                 {"X-\x1b]0;t\x07", "v"}});
  hostile->status_text = "201 \x1b]0;title\x07\x9b";
  Harness h({broken("reset by \x1b[31mpeer\x7f"), hostile}, /*log=*/true);
  ASSERT_TRUE(h.put().has_value());
  const std::string log = h.log_text();
  for (const char* shown :
       {"   RESPONSE Status: 201 \\x1b]0;title\\a\\x9b\n", "   Server: ok\\rDone\n", "   X-\\x1b]0;t\\a: REDACTED\n",
        "   x-ms-request-id: \\x1b[2J\\u009b1A\n", "reset by \\x1b[31mpeer\\x7f\n"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << "missing: " << shown << "\nin:\n" << log;
  }
  for (char control : {'\x1b', '\x07', '\r', '\x7f'}) EXPECT_EQ(log.find(control), std::string::npos) << int(control);
  EXPECT_EQ(log.find("\x9b"), std::string::npos);
}

TEST(DiagnosticLog, SignatureEchoedInAnyEncodingIsRedacted) {
  Expected<http::Response> echoing = reply(201, {{"x-ms-request-id", "TOPSECRETsignature\\u003d"},
                                                 {"ETag", "TOPSECRETsignature&#x3D;"},
                                                 {"Server", "TOPSECRETsignature%3d"}});
  echoing->status_text = "201 TOPSECRETsignature&#61;";
  Harness h({echoing}, /*log=*/true);
  ASSERT_TRUE(h.put().has_value());
  const std::string log = h.log_text();
  for (const char* shown : {"RESPONSE Status: 201 REDACTED\n", "   ETag: REDACTED\n", "   Server: REDACTED\n",
                            "   x-ms-request-id: REDACTED\n"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << "missing: " << shown << "\nin:\n" << log;
  }
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << log;
}

TEST(DiagnosticLog, EmptyHeaderMapsAreSaidSo) {
  Harness h({reply(201)}, /*log=*/true);
  auto request = http::make_request("GET", "http://127.0.0.1/x");
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(h.pipeline->send(*request).has_value());
  EXPECT_NE(h.log_text().find("RESPONSE Status: 201 Whatever\n   (no headers)\n"), std::string::npos) << h.log_text();
}

}  // namespace
}  // namespace fendrel::blobstore
