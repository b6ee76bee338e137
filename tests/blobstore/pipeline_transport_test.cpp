// The request pipeline over the libcurl transport against the fake blob
// service on loopback: the headers it sends, dropped connections and stalls
// retried with the whole body, redirects, a shared connection pool,
// cancellation, unreachable hosts, user information in the log, and
// answers that arrive while the body is still being sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blobstore/pipeline.h"
#include "fake_service.h"
#include "http/retry.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "transport_requests.h"

namespace fendrel::http {
namespace {

using blobstore::Pipeline;
using blobstore::PipelineOptions;

using namespace std::chrono_literals;
using namespace test;

// A pipeline over the real transport with retry waits of a few milliseconds.
std::shared_ptr<const Pipeline> quick_pipeline(std::shared_ptr<Transport> transport = make_curl_transport()) {
  PipelineOptions options;
  options.transport = std::move(transport);
  options.retry.retry_delay = 1ms;
  options.log_enabled = false;
  return Pipeline::create(options);
}

TEST(Transport, SendsExactlyTheRequestsHeaders) {
  FakeService fake;
  // Over 1 MiB: libcurl would ask for 100-continue on its own.
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  auto pipeline = quick_pipeline();
  Request request = put_request(put_block_url(fake), body);
  auto response = pipeline->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_text, "201 Created");

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(header_names(r), (std::set<std::string>{"host", "user-agent", "content-length", "content-type",
                                                    "x-ms-version", "accept", "accept-encoding"}));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("Accept"), "application/xml");
  EXPECT_TRUE(r.header("User-Agent")->starts_with("fendrelupload-blob/v"));
  EXPECT_FALSE(r.chunked);
  EXPECT_TRUE(r.body_complete);
  EXPECT_EQ(r.body_sha256, test::sha256_hex(body));
  EXPECT_EQ(r.query_param("sig"), "SECRETsignatureVALUE=");
}

struct DropCase {
  const char* name;
  Action first_try;
};

class DroppedConnection : public testing::TestWithParam<DropCase> {};

TEST_P(DroppedConnection, IsRetriedWithTheWholeBody) {
  FakeService fake;
  const Action first = GetParam().first_try;
  fake.set_script([first](const RecordedRequest& r) -> std::optional<Action> {
    if (r.attempt == 1) return first;
    return std::nullopt;
  });
  const std::string body = pattern(2 * 1024 * 1024);
  Request request = put_request(put_block_url(fake), body);
  auto response = quick_pipeline()->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].body_complete);
  EXPECT_EQ(seen[1].body_sha256, test::sha256_hex(body));
}

INSTANTIATE_TEST_SUITE_P(Faults, DroppedConnection,
                         testing::Values(DropCase{"MidBody", Action::drop_mid_body(100'000)},
                                         DropCase{"BeforeResponse", Action::drop_before_response()}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A redirect is followed only to the request's own scheme, host and port,
// and then with the same method and body whatever its status; any other one
// is the final response, not retried, and nothing reaches the other server.
struct RedirectCase {
  const char* name;
  int status;
  // Where the first server sends the request; `other` is a second server.
  std::function<std::string(const FakeService& first, const FakeService& other)> location;
  bool tls = false;
  bool followed = true;
};

class Redirect : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, IsFollowedOnlyToTheSameOrigin) {
  const RedirectCase& c = GetParam();
  test::TestCertificates certs;
  test::FakeServiceOptions options;
  if (c.tls) options = test::FakeServiceOptions{certs.cert_file(), certs.key_file()};
  FakeService first(options), other;
  const std::string location = c.location(first, other);
  first.set_script([&](const RecordedRequest& r) -> std::optional<Action> {
    if (r.path == "/c/x") return Action::reply_with(c.status, {}, {{"Location", location}});
    return std::nullopt;
  });
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  auto transport = make_curl_transport();
  unsetenv("SSL_CERT_FILE");
  const std::string body = pattern(300'000);
  std::string url = first.url("c/x?comp=block&blockid=QUFBQQ%3D%3D&" + std::string(kSasQuery));
  Request request = put_request(url, body);
  auto response = quick_pipeline(transport)->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();

  auto seen = first.requests();
  if (c.followed) {
    EXPECT_EQ(response->status, 201);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].path, "/c/moved");
    EXPECT_EQ(seen[1].body_sha256, test::sha256_hex(body));
    EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
  } else {
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(seen.size(), 1u) << "a redirect is not retried";
    EXPECT_EQ(first.connections(), 1) << "nothing was sent anywhere else";
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(other.connections(), 0);
}

const auto kMoved = [](const FakeService& first, const FakeService&) {
  return first.url("c/moved?comp=block&blockid=QUFBQQ%3D%3D");
};

INSTANTIATE_TEST_SUITE_P(
    Locations, Redirect,
    testing::Values(
        RedirectCase{"SeeOther", 303, kMoved}, RedirectCase{"Temporary", 307, kMoved},
        RedirectCase{"Permanent", 308, kMoved}, RedirectCase{"Moved", 301, kMoved}, RedirectCase{"Found", 302, kMoved},
        RedirectCase{"RelativeOverTls", 307,
                     [](auto&, auto&) { return std::string("/c/moved?comp=block&blockid=QUFBQQ%3D%3D"); }, true},
        RedirectCase{"SameOriginSpelledDifferently", 307,
                     [](const FakeService& first, const FakeService&) {
                       return "HTTP://127.0.0.1:0" + std::to_string(first.port()) +
                              "/c/moved?comp=block&blockid=QUFBQQ%3D%3D";
                     }},
        RedirectCase{"OtherPort", 307,
                     [](const FakeService&, const FakeService& other) { return other.url("c/moved?comp=block"); },
                     false, false},
        RedirectCase{"OtherHost", 308,
                     [](const FakeService&, const FakeService& other) {
                       return "http://localhost:" + std::to_string(other.port()) + "/c/moved";
                     },
                     false, false},
        RedirectCase{"DowngradeToHttp", 307,
                     [](const FakeService& first, const FakeService&) {
                       return "http://127.0.0.1:" + std::to_string(first.port()) + "/c/moved";
                     },
                     true, false},
        RedirectCase{"OtherScheme", 303, [](auto&, auto&) { return std::string("ftp://127.0.0.1/c/moved"); }, false,
                     false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Transport, ConcurrentRequestsShareThePool) {
  FakeService fake;
  // Slow answers keep the workers' requests in flight together.
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::delayed(50ms); });
  auto transport = make_curl_transport();
  auto pipeline = quick_pipeline(transport);
  constexpr int kWorkers = 4, kPerWorker = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string body = pattern(100'000 + static_cast<std::size_t>(w));
      for (int i = 0; i < kPerWorker; ++i) {
        Request request = put_request(put_block_url(fake, "c/w" + std::to_string(w)), body);
        auto response = pipeline->send(request);
        if (response && response->status == 201) ++ok;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok, kWorkers * kPerWorker);
  EXPECT_LE(fake.connections(), kWorkers) << "connections are kept and reused";
  EXPECT_GE(fake.max_in_flight(), 2) << "requests ran at the same time";
}

TEST(Transport, CancellationAbortsARequestInFlight) {
  FakeService fake;
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::never_answer(); });
  CancellationSignal cancel;
  const std::string body = pattern(1000);
  Request request = put_request(put_block_url(fake), body, &cancel);
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto response = quick_pipeline()->send(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  raiser.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(), "context canceled");
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A failure to reach the service at all, for each of the four tries.
class Unreachable : public testing::TestWithParam<const char*> {};

TEST_P(Unreachable, IsTriedFourTimesAndReportedWithoutTheQuery) {
  std::string url = GetParam();
  if (url.empty()) {
    FakeService gone;  // a port that was just in use and is now closed
    url = put_block_url(gone);
  } else {
    url += "?comp=block&" + std::string(kSasQuery);
  }
  std::vector<std::string> lines;
  PipelineOptions options;
  options.retry.retry_delay = 1ms;
  options.log_enabled = true;
  options.log_sink = [&](std::string_view line) { lines.emplace_back(line); };
  auto pipeline = Pipeline::create(options);
  const std::string body = "abc";
  Request request = put_request(url, body);
  auto response = pipeline->send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find<TransportError>(), nullptr) << response.error().text();
  EXPECT_EQ(response.error().text().find(kSecret), std::string::npos) << response.error().text();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("OUTGOING REQUEST") != std::string::npos; }),
            4);
  for (const auto& l : lines) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Hosts, Unreachable, testing::Values("", "https://no-such-host.invalid/c/b"),
                         [](const auto& param_info) {
                           return std::string(*param_info.param ? "UnresolvableName" : "RefusedConnection");
                         });

// A try in which nothing moves for the stall limit fails as a transport
// failure and is retried; one that keeps moving, however slowly, is not cut.
struct StallCase {
  const char* name;
  Action action;
  bool cut;
};

class Stall : public testing::TestWithParam<StallCase> {};

TEST_P(Stall, CutsOnlyATryThatStopsMoving) {
  const StallCase& c = GetParam();
  FakeService fake;
  fake.set_script([&](const RecordedRequest&) -> std::optional<Action> { return c.action; });
  auto transport = make_curl_transport(TransportOptions{.stall_limit = 1s});
  const std::string body = pattern(100'000);
  Request request = put_request(put_block_url(fake), body);
  const auto start = std::chrono::steady_clock::now();
  auto response = quick_pipeline(transport)->send(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (c.cut) {
    ASSERT_FALSE(response.has_value());
    const auto* failure = response.error().find<TransportError>();
    ASSERT_NE(failure, nullptr) << response.error().text();
    EXPECT_EQ(failure->cause_text(), "connection stalled: nothing sent or received for 1 seconds");
    EXPECT_EQ(fake.requests().size(), 4u) << "retried like any transport failure";
    EXPECT_LT(elapsed, 4 * 1s + 2s);
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "slow");
    EXPECT_GT(elapsed, 2s) << "the drip took longer than the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Stall,
    testing::Values(StallCase{"Silent", Action::never_answer(), true},
                    StallCase{"SlowDrip", Action::reply_with(Reply{201, {}, {}, "slow", 0, false, 700ms}), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// User information in the URL is never sent, and its password never shown.
TEST(Transport, UserInformationIsNeitherSentNorShown) {
  FakeService fake;
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (r.attempt == 1) return Action::drop_before_response();
    return std::nullopt;
  });
  std::string url = put_block_url(fake);
  url.insert(url.find("127.0.0.1"), "someone:PaSsWoRd@");
  std::vector<std::string> lines;
  PipelineOptions options;
  options.transport = make_curl_transport();
  options.retry.retry_delay = 1ms;
  options.log_enabled = true;
  options.log_sink = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string body = "abc";
  Request request = put_request(url, body);
  auto response = Pipeline::create(options)->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(r.header("Authorization").has_value());
  std::string log;
  for (const auto& l : lines) log += l;
  EXPECT_NE(log.find("someone:REDACTED@127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("error Put \"http://someone:REDACTED@127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("PaSsWoRd"), std::string::npos) << log;
}

// A service that answers before it has read the whole block (an expired
// SAS, say) and then stops the request: the answer is what comes back,
// retried only when its status is retriable. Over HTTP/1.1 (plain and TLS)
// the service closes the connection, with a FIN or a reset; over HTTP/2 it
// ends the stream with RST_STREAM(NO_ERROR) once its answer is out, as RFC
// 9113 section 8.1 allows, or with an error code (CANCEL, INTERNAL_ERROR),
// which after a whole answer stops only the request; the answer's frames and
// the reset in one TLS record, as servers write them (the client takes HTTP/2 only over TLS, so
// there is no plain HTTP/2 case). The answer and the ending race the
// sending, so each case runs several blocks: whether libcurl reads the
// answer before its next send or only after that send has failed, the
// answer is the outcome of the first try.
enum class Wire { kHttp1, kHttp1Tls, kHttp2Tls };
// kStreamReset is RST_STREAM(NO_ERROR), kStreamCancel and kStreamInternalError
// the same with those error codes.
enum class Ending { kFin, kReset, kStreamReset, kStreamCancel, kStreamInternalError };

std::uint32_t stream_reset_code(Ending ending) {
  switch (ending) {
    case Ending::kStreamCancel: return 0x8;         // CANCEL (RFC 9113 section 7)
    case Ending::kStreamInternalError: return 0x2;  // INTERNAL_ERROR
    default: return 0x0;                            // NO_ERROR
  }
}

struct EarlyAnswerCase {
  const char* name;
  int status;
  Wire wire;
  Ending ending;
  bool gzipped = false;
  // HTTP/2: the answer comes once this much of the body arrived (0: at
  // once), when the stream's flow-control window is spent.
  std::int64_t answer_after = 0;
};

class EarlyAnswer : public testing::TestWithParam<EarlyAnswerCase> {};

TEST_P(EarlyAnswer, IsTheResponse) {
  const EarlyAnswerCase& c = GetParam();
  test::TestCertificates certs;
  test::FakeServiceOptions options;
  if (c.wire != Wire::kHttp1) options = test::FakeServiceOptions{certs.cert_file(), certs.key_file()};
  options.http2 = c.wire == Wire::kHttp2Tls;
  FakeService fake(options);
  Reply answer =
      test::service_error(c.status, {}, "AuthenticationFailed", "Signature not valid in the specified time frame");
  std::string expected_body = answer.body;
  if (c.gzipped) {
    answer.body = std::string(kGzippedBusy, sizeof kGzippedBusy - 1);
    answer.headers.emplace_back("Content-Encoding", "gzip");
    expected_body = "<Error><Code>Busy</Code></Error>";
  }
  fake.set_script([&](const RecordedRequest& r) -> std::optional<Action> {
    // A refusal stands on every try; a busy service takes the next one.
    if (r.attempt == 1 || !is_retriable_status(c.status)) {
      Action early = Action::answer_early_and_close(answer, c.ending == Ending::kReset);
      early.drop_after_bytes = c.answer_after;
      early.stream_reset_code = stream_reset_code(c.ending);
      return early;
    }
    return std::nullopt;
  });
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  auto transport = make_curl_transport();
  unsetenv("SSL_CERT_FILE");
  auto pipeline = quick_pipeline(transport);
  // Far more than the socket buffers hold: the answer comes mid-body.
  const std::string body = pattern(32 * 1024 * 1024);
  constexpr int kBlocks = 8;
  std::size_t requests_before = 0;
  for (int block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    Request request = put_request(put_block_url(fake, "c/id/file" + std::to_string(block) + ".bin"), body);
    auto response = pipeline->send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    const auto seen = fake.requests();
    const std::size_t requests = seen.size() - requests_before;
    requests_before += requests;
    EXPECT_EQ(seen.back().http2, c.wire == Wire::kHttp2Tls);
    if (is_retriable_status(c.status)) {
      EXPECT_EQ(response->status, 201);
      EXPECT_EQ(requests, 2u);
    } else {
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, expected_body);
      EXPECT_EQ(requests, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EarlyAnswer,
    testing::Values(
        EarlyAnswerCase{"ForbiddenThenFin", 403, Wire::kHttp1, Ending::kFin},
        EarlyAnswerCase{"ForbiddenThenReset", 403, Wire::kHttp1, Ending::kReset},
        EarlyAnswerCase{"ForbiddenThenResetOverTls", 403, Wire::kHttp1Tls, Ending::kReset},
        EarlyAnswerCase{"ForbiddenThenFinOverTls", 403, Wire::kHttp1Tls, Ending::kFin},
        EarlyAnswerCase{"GzippedForbiddenThenReset", 403, Wire::kHttp1, Ending::kReset, true},
        EarlyAnswerCase{"GzippedForbiddenThenResetOverTls", 403, Wire::kHttp1Tls, Ending::kReset, true},
        EarlyAnswerCase{"BusyThenReset", 503, Wire::kHttp1, Ending::kReset},
        EarlyAnswerCase{"Http2ForbiddenThenStreamReset", 403, Wire::kHttp2Tls, Ending::kStreamReset},
        EarlyAnswerCase{"Http2GzippedForbiddenThenStreamReset", 403, Wire::kHttp2Tls, Ending::kStreamReset, true},
        EarlyAnswerCase{"Http2ForbiddenOnceTheWindowIsFullThenStreamReset", 403, Wire::kHttp2Tls, Ending::kStreamReset,
                        false, 65535},
        EarlyAnswerCase{"Http2BusyThenStreamReset", 503, Wire::kHttp2Tls, Ending::kStreamReset},
        EarlyAnswerCase{"Http2ForbiddenThenStreamCancel", 403, Wire::kHttp2Tls, Ending::kStreamCancel},
        EarlyAnswerCase{"Http2ForbiddenThenStreamInternalError", 403, Wire::kHttp2Tls, Ending::kStreamInternalError},
        EarlyAnswerCase{"Http2ForbiddenOnceTheWindowIsFullThenStreamCancel", 403, Wire::kHttp2Tls,
                        Ending::kStreamCancel, false, 65535}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace fendrel::http
