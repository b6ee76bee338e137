// The libcurl transport against the fake blob service on loopback: what goes
// on the wire, connection reuse, dropped connections, compression, TLS, the
// handshake limit, cancellation and failure texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/transport_error.h"
#include "blobstore/pipeline.h"
#include "http/retry.h"
#include "fake_service.h"

#include <zlib.h>

namespace fendrel::http {
namespace {

using blobstore::Pipeline;
using blobstore::PipelineOptions;

using namespace std::chrono_literals;
using test::Action;
using test::FakeService;
using test::RecordedRequest;
using test::Reply;

constexpr std::string_view kSasQuery = "sv=2020-10-02&sr=c&sp=cw&sig=SECRETsignatureVALUE%3D";
constexpr std::string_view kSecret = "SECRETsignatureVALUE";

std::string put_block_url(const FakeService& fake, std::string_view blob = "c/id/file.bin") {
  return fake.url(std::string(blob) + "?comp=block&blockid=QUFBQQ%3D%3D&" + std::string(kSasQuery));
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

Request put_request(const std::string& url, const std::string& body, const CancellationSignal* cancel = nullptr) {
  auto request = make_request("PUT", url);
  EXPECT_TRUE(request.has_value()) << request.error().text();
  attach_body(*request, std::as_bytes(std::span(body)), "application/octet-stream");
  request->headers.set("x-ms-version", "2020-10-02");
  request->headers.set("Accept", "application/xml");
  request->cancel = cancel;
  return std::move(*request);
}

// A pipeline over the real transport with retry waits of a few milliseconds.
std::shared_ptr<const Pipeline> quick_pipeline(std::shared_ptr<Transport> transport = make_curl_transport()) {
  PipelineOptions options;
  options.transport = std::move(transport);
  options.retry.retry_delay = 1ms;
  options.log_enabled = false;
  return Pipeline::create(options);
}

std::set<std::string> header_names(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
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

TEST(Transport, EmptyBodyIsSentWithLengthZeroAndNoType) {
  FakeService fake;
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> { return Action::reply_with(201, "Created"); });
  auto request = make_request("PUT", fake.url("c/x"));
  ASSERT_TRUE(request.has_value());
  attach_body(*request, {}, "application/xml");
  auto response = make_curl_transport()->round_trip(*request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header_names(seen[0]), (std::set<std::string>{"host", "content-length", "accept-encoding"}));
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
}

TEST(Transport, ResponseStatusHeadersAndBody) {
  FakeService fake;
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(409, "Conflicting Thing", {{"x-ms-error-code", "BlobExists"}, {"X-Custom", " padded "}},
                              "<Error/>");
  });
  std::string body = "abc";
  Request request = put_request(fake.url("c/x"), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->status_text, "409 Conflicting Thing");
  EXPECT_EQ(response->headers.get("X-MS-ERROR-CODE"), "BlobExists");
  EXPECT_EQ(response->headers.get("x-custom"), "padded");
  EXPECT_EQ(response->body, "<Error/>");
  EXPECT_EQ(response->method, "PUT");
}

// "<Error><Code>Busy</Code></Error>", gzipped.
constexpr char kGzippedBusy[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x71\x2d\x2a\xca\x2f\xb2\xb3\x71\xce\x4f\x49\xb5\x73\x2a\x2d\xae"
    "\xb4\xd1\x07\x33\x6d\xf4\x21\x12\x00\xa9\x0f\x9c\x15\x20\x00\x00\x00";

TEST(Transport, GzipBodiesArriveDecoded) {
  FakeService fake;
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(503, "Server Busy", {{"Content-Encoding", "gzip"}},
                              std::string(kGzippedBusy, sizeof kGzippedBusy - 1));
  });
  std::string body = "abc";
  Request request = put_request(fake.url("c/x"), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "<Error><Code>Busy</Code></Error>");
  EXPECT_FALSE(response->headers.contains("Content-Encoding"));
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

const auto kMoved = [](const FakeService& first, const FakeService&) { return first.url("c/moved?comp=block&blockid=QUFBQQ%3D%3D"); };

INSTANTIATE_TEST_SUITE_P(
    Locations, Redirect,
    testing::Values(
        RedirectCase{"SeeOther", 303, kMoved}, RedirectCase{"Temporary", 307, kMoved},
        RedirectCase{"Permanent", 308, kMoved}, RedirectCase{"Moved", 301, kMoved},
        RedirectCase{"Found", 302, kMoved},
        RedirectCase{"RelativeOverTls", 307, [](auto&, auto&) { return std::string("/c/moved?comp=block&blockid=QUFBQQ%3D%3D"); }, true},
        RedirectCase{"SameOriginSpelledDifferently", 307,
                     [](const FakeService& first, const FakeService&) {
                       return "HTTP://127.0.0.1:0" + std::to_string(first.port()) + "/c/moved?comp=block&blockid=QUFBQQ%3D%3D";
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

TEST(Transport, EndlessRedirectsStopAfterTenWithoutShowingTheQuery) {
  FakeService fake;
  const std::string target = put_block_url(fake, "c/again");
  fake.set_script([target](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(307, "Temporary Redirect", {{"Location", target}});
  });
  const std::string body = "abc";
  Request request = put_request(put_block_url(fake), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_FALSE(response.has_value());
  ASSERT_NE(response.error().find<TransportError>(), nullptr) << response.error().text();
  EXPECT_EQ(fake.requests().size(), 11u) << "the request and ten redirects";
  EXPECT_EQ(response.error().text().find(kSecret), std::string::npos) << response.error().text();
}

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

TEST(Transport, UnresolvableHostFailsWithoutShowingTheQuery) {
  auto transport = make_curl_transport();
  const std::string url = "https://no-such-host.invalid/c/id/f?comp=block&" + std::string(kSasQuery);
  const std::string body = "abc";
  Request request = put_request(url, body);
  auto response = transport->round_trip(request);
  ASSERT_FALSE(response.has_value());
  const auto* failure = response.error().find<TransportError>();
  ASSERT_NE(failure, nullptr) << response.error().text();
  const std::string text = response.error().text();
  EXPECT_TRUE(text.starts_with("Put \"https://no-such-host.invalid/c/id/f?comp=REDACTED&sig=REDACTED&sp=REDACTED"
                               "&sr=REDACTED&sv=REDACTED\": "))
      << text;
  EXPECT_NE(text.find("no-such-host.invalid"), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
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

// TLS: the transport trusts what SSL_CERT_FILE names when it is created.
class TlsTransport : public testing::Test {
 protected:
  std::shared_ptr<Transport> transport_trusting(const std::string& ca_file) {
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto transport = make_curl_transport();
    unsetenv("SSL_CERT_FILE");
    return transport;
  }
  test::TestCertificates certs_;
};

TEST_F(TlsTransport, TrustedServerAnswers) {
  test::FakeServiceOptions options;
  options.cert_file = certs_.cert_file();
  options.key_file = certs_.key_file();
  FakeService fake(options);
  auto transport = transport_trusting(certs_.ca_file());
  const std::string body = pattern(5000);
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1", "localhost"}) {
    std::string url = put_block_url(fake);
    url.replace(url.find("127.0.0.1"), 9, host);
    Request request = put_request(url, body);
    auto response = transport->round_trip(request);
    ASSERT_TRUE(response.has_value()) << host << ": " << response.error().text();
    EXPECT_EQ(response->status, 201) << host;
  }
  EXPECT_EQ(fake.connections(), 2) << "one kept-alive connection per host name";
}

TEST_F(TlsTransport, UntrustedServerIsRefused) {
  test::FakeServiceOptions options;
  options.cert_file = certs_.cert_file();
  options.key_file = certs_.key_file();
  FakeService fake(options);
  // A CA file that does not hold the test authority.
  auto transport = transport_trusting(certs_.cert_file() + ".missing");
  const std::string body = "abc";
  Request request = put_request(put_block_url(fake), body);
  auto response = transport->round_trip(request);
  ASSERT_FALSE(response.has_value());
  ASSERT_NE(response.error().find<TransportError>(), nullptr);
  EXPECT_TRUE(fake.requests().empty()) << "nothing may be sent to an untrusted server";
  EXPECT_EQ(response.error().text().find(kSecret), std::string::npos);
}

TEST_F(TlsTransport, HandshakeThatNeverEndsIsCutAfterTenSeconds) {
  test::FakeServiceOptions options;
  options.stall_connections = true;
  FakeService fake(options);
  std::string url = put_block_url(fake);
  url.replace(0, 4, "https");
  auto transport = transport_trusting(certs_.ca_file());
  const std::string body = "abc";
  Request request = put_request(url, body);
  const auto start = std::chrono::steady_clock::now();
  auto response = transport->round_trip(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  const auto* failure = response.error().find<TransportError>();
  ASSERT_NE(failure, nullptr) << response.error().text();
  EXPECT_EQ(failure->cause_text(), "TLS handshake timeout");
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 12s);
}

// nginx as an HTTP/2 front for the fake service: TLS with the test
// certificate, the request body read whole and passed on over HTTP/1.1.
class Http2Front {
 public:
  Http2Front(const test::TestCertificates& certs, int backend_port) {
    dir_ = certs.dir() + "/nginx";
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    std::ofstream(dir_ + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n"
        << "    ssl_certificate " << certs.cert_file() << ";\n    ssl_certificate_key " << certs.key_file() << ";\n"
        << "    client_max_body_size 0;\n    location / { proxy_pass http://127.0.0.1:" << backend_port
        << "; proxy_http_version 1.1; }\n  }\n}\n";
    // Built before the fork: the child may only exec.
    const std::string conf = dir_ + "/nginx.conf", log = dir_ + "/error.log";
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", dir_.c_str(), "-c", conf.c_str(), "-e", log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !accepting(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Http2Front() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return accepting(); }
  int port() const { return port_; }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TlsTransport, Http2UploadAndItsStatusText) {
  if (access(Http2Front::kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  FakeService fake;
  // The reason phrase is lost on HTTP/2: the standard one must appear.
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(201, "Stored Nicely", {{"x-ms-request-id", "r-1"}});
  });
  Http2Front front(certs_, fake.port());
  ASSERT_TRUE(front.ready()) << "nginx did not start";
  auto transport = transport_trusting(certs_.ca_file());
  const std::string body = pattern(3 * 1024 * 1024 + 5);
  const std::string url = "https://localhost:" + std::to_string(front.port()) +
                          "/c/id/f?comp=block&blockid=QUFBQQ%3D%3D&" + std::string(kSasQuery);
  for (int i = 0; i < 2; ++i) {
    Request request = put_request(url, body);
    auto response = transport->round_trip(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->status_text, "201 Created");
    EXPECT_EQ(response->headers.get("x-ms-request-id"), "r-1");
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.body_complete);
    EXPECT_EQ(r.body_sha256, test::sha256_hex(body));
  }
}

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

// At most 1 MiB of a body is kept, counted after decompression; the rest is
// counted (exactly when it was read or its length declared, else as a lower
// bound) and dropped.
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::array<unsigned char, 1 << 16> buffer;
  for (std::size_t left = size; ; ) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

struct BodyCase {
  const char* name;
  Reply (*reply)();  // made when the case runs: a bomb takes a while to build
  std::size_t kept;
  std::uint64_t left_out;  // exact, or the least expected when `at_least`
  bool at_least;
};

class LargeBody : public testing::TestWithParam<BodyCase> {};

TEST_P(LargeBody, KeepsTheFirstMibAndCountsTheRest) {
  const BodyCase& c = GetParam();
  FakeService fake;
  const Reply reply = c.reply();
  fake.set_script([&](const RecordedRequest&) -> std::optional<Action> { return Action::reply_with(reply); });
  const std::string body = "abc";
  Request request = put_request(put_block_url(fake), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, reply.status);
  EXPECT_EQ(response->body.size(), c.kept);
  EXPECT_EQ(response->body_left_out_is_lower_bound, c.at_least);
  if (c.at_least) {
    EXPECT_GE(response->body_left_out, c.left_out);
  } else {
    EXPECT_EQ(response->body_left_out, c.left_out);
  }
}

constexpr std::size_t kMib = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Bodies, LargeBody,
    testing::Values(
        BodyCase{"JustOneMib", [] { return Reply{403, {}, {}, std::string(kMib, 'y')}; }, kMib, 0, false},
        BodyCase{"SlightlyOverIsReadAndCounted", [] { return Reply{403, {}, {}, std::string(kMib, 'y'), 1000}; },
                 kMib, 1000, false},
        BodyCase{"HugeIsCutAndCountedFromItsLength", [] { return Reply{403, {}, {}, "<Error>", 200 << 20}; }, kMib,
                 (200u << 20) + 7 - kMib, false},
        BodyCase{"EndlessIsCut", [] { return Reply{500, {}, {}, "<Error>", 0, true}; }, kMib, 16u << 20, true},
        BodyCase{"GzipBombIsCut",
                 [] { return Reply{201, {}, {{"Content-Encoding", "gzip"}}, gzip_of_zeros(64u << 20)}; }, kMib,
                 16u << 20, true}),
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
  Reply answer = test::service_error(c.status, {}, "AuthenticationFailed",
                                     "Signature not valid in the specified time frame");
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
    testing::Values(EarlyAnswerCase{"ForbiddenThenFin", 403, Wire::kHttp1, Ending::kFin},
                    EarlyAnswerCase{"ForbiddenThenReset", 403, Wire::kHttp1, Ending::kReset},
                    EarlyAnswerCase{"ForbiddenThenResetOverTls", 403, Wire::kHttp1Tls, Ending::kReset},
                    EarlyAnswerCase{"ForbiddenThenFinOverTls", 403, Wire::kHttp1Tls, Ending::kFin},
                    EarlyAnswerCase{"GzippedForbiddenThenReset", 403, Wire::kHttp1, Ending::kReset, true},
                    EarlyAnswerCase{"GzippedForbiddenThenResetOverTls", 403, Wire::kHttp1Tls, Ending::kReset, true},
                    EarlyAnswerCase{"BusyThenReset", 503, Wire::kHttp1, Ending::kReset},
                    EarlyAnswerCase{"Http2ForbiddenThenStreamReset", 403, Wire::kHttp2Tls, Ending::kStreamReset},
                    EarlyAnswerCase{"Http2GzippedForbiddenThenStreamReset", 403, Wire::kHttp2Tls,
                                    Ending::kStreamReset, true},
                    EarlyAnswerCase{"Http2ForbiddenOnceTheWindowIsFullThenStreamReset", 403, Wire::kHttp2Tls,
                                    Ending::kStreamReset, false, 65535},
                    EarlyAnswerCase{"Http2BusyThenStreamReset", 503, Wire::kHttp2Tls, Ending::kStreamReset},
                    EarlyAnswerCase{"Http2ForbiddenThenStreamCancel", 403, Wire::kHttp2Tls, Ending::kStreamCancel},
                    EarlyAnswerCase{"Http2ForbiddenThenStreamInternalError", 403, Wire::kHttp2Tls,
                                    Ending::kStreamInternalError},
                    EarlyAnswerCase{"Http2ForbiddenOnceTheWindowIsFullThenStreamCancel", 403, Wire::kHttp2Tls,
                                    Ending::kStreamCancel, false, 65535}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace fendrel::http
