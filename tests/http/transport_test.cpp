// The libcurl transport against the fake blob service on loopback: what goes
// on the wire, compression, redirects, TLS, the handshake limit, bounded
// bodies and failure texts. The cases that send through the request
// pipeline (retries, the diagnostic log) are tests/blobstore/pipeline_transport_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "http/retry.h"
#include "http/transport.h"
#include "http/transport_error.h"
#include "transport_requests.h"

#include <zlib.h>

namespace fendrel::http {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The media type passed to attach_body must not reach the wire when the body is empty, while the
// length must still be declared as 0. The header names are compared as a whole set, so a default
// header that libcurl adds by itself, such as Accept or User-Agent, would fail the test too.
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

// An error status such as 409 is still a successful round trip: the result holds a response, not
// an error. Over HTTP/1.1 status_text joins the code and the server's own phrase. Header lookup
// ignores case, and the blanks around " padded " are trimmed.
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

TEST(Transport, GzipBodiesArriveDecoded) {
  FakeService fake;
  fake.set_script([](const RecordedRequest&) -> std::optional<Action> {
    // The explicit length keeps zero bytes inside the gzip data, where a plain C string would end
    // at the first one. The minus one drops the terminator that the literal adds.
    return Action::reply_with(503, "Server Busy", {{"Content-Encoding", "gzip"}},
                              std::string(kGzippedBusy, sizeof kGzippedBusy - 1));
  });
  std::string body = "abc";
  Request request = put_request(fake.url("c/x"), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "<Error><Code>Busy</Code></Error>");
  // The header has to go once the body is decoded, or a caller reading both would try to
  // decompress plain text.
  EXPECT_FALSE(response->headers.contains("Content-Encoding"));
}

TEST(Transport, EndlessRedirectsStopAfterTenWithoutShowingTheQuery) {
  FakeService fake;
  const std::string target = put_block_url(fake, "c/again");
  // The target answers with a redirect to itself, so only the transport's own limit can end the
  // chain. The lambda copies the target, since the script outlives this statement.
  fake.set_script([target](const RecordedRequest&) -> std::optional<Action> {
    return Action::reply_with(307, "Temporary Redirect", {{"Location", target}});
  });
  const std::string body = "abc";
  Request request = put_request(put_block_url(fake), body);
  auto response = make_curl_transport()->round_trip(request);
  ASSERT_FALSE(response.has_value());
  ASSERT_NE(response.error().find<TransportError>(), nullptr) << response.error().text();
  // The first request plus ten followed redirects makes 11; an eleventh redirect is answered but
  // no longer followed.
  EXPECT_EQ(fake.requests().size(), 11u) << "the request and ten redirects";
  EXPECT_EQ(response.error().text().find(kSecret), std::string::npos) << response.error().text();
}

TEST(Transport, UnresolvableHostFailsWithoutShowingTheQuery) {
  auto transport = make_curl_transport();
  // The .invalid domain is reserved and never resolves, so the failure comes from name lookup and
  // needs no server.
  const std::string url = "https://no-such-host.invalid/c/id/f?comp=block&" + std::string(kSasQuery);
  const std::string body = "abc";
  Request request = put_request(url, body);
  auto response = transport->round_trip(request);
  ASSERT_FALSE(response.has_value());
  const auto* failure = response.error().find<TransportError>();
  ASSERT_NE(failure, nullptr) << response.error().text();
  const std::string text = response.error().text();
  // The text opens with the method and the quoted URL. Parameter names stay readable and come out
  // sorted, while each value, even the harmless comp=block, becomes REDACTED. Only this prefix is
  // fixed, because the resolver's wording after it may vary.
  EXPECT_TRUE(
      text.starts_with("Put \"https://no-such-host.invalid/c/id/f?comp=REDACTED&sig=REDACTED&sp=REDACTED"
                       "&sr=REDACTED&sv=REDACTED\": "))
      << text;
  EXPECT_NE(text.find("no-such-host.invalid"), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

// TLS: the transport trusts what SSL_CERT_FILE names when it is created.
class TlsTransport : public testing::Test {
 protected:
  // The variable belongs to the whole process, so it is set just around the creation of the
  // transport and removed before any request is sent. The handshakes happen later, which means the
  // transport must have taken the path in by the time make_curl_transport returns.
  std::shared_ptr<Transport> transport_trusting(const std::string& ca_file) {
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto transport = make_curl_transport();
    unsetenv("SSL_CERT_FILE");
    return transport;
  }
  // GoogleTest builds a new fixture for each test and destroys it after the test body's locals.
  // Servers, transports and the nginx front are therefore gone before this member is destroyed.
  test::TestCertificates certs_;
};

TEST_F(TlsTransport, TrustedServerAnswers) {
  test::FakeServiceOptions options;
  options.cert_file = certs_.cert_file();
  options.key_file = certs_.key_file();
  FakeService fake(options);
  auto transport = transport_trusting(certs_.ca_file());
  const std::string body = pattern(5000);
  // Each host name comes up twice on the same transport. The first use opens a connection and the
  // second should find it again, so four requests need two connections. Both names lead to the
  // same listener, and the certificate has to be valid for each.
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
  // Verification belongs to the handshake, which comes before any HTTP data, so the server must
  // not have seen a request line, let alone the signed query.
  EXPECT_TRUE(fake.requests().empty()) << "nothing may be sent to an untrusted server";
  EXPECT_EQ(response.error().text().find(kSecret), std::string::npos);
}

TEST_F(TlsTransport, HandshakeThatNeverEndsIsCutAfterTenSeconds) {
  test::FakeServiceOptions options;
  // No certificate is set here: the server stalls its connections, so the handshake never gets far
  // enough to need one.
  options.stall_connections = true;
  FakeService fake(options);
  std::string url = put_block_url(fake);
  // Replaces the four characters of "http", so that the client starts a TLS handshake against this
  // plain server.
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
  // The lower bound shows that the handshake limit ended the wait and not some earlier failure.
  // The upper bound leaves two seconds of slack for a slow machine.
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 12s);
}

// nginx as an HTTP/2 front for the fake service: TLS with the test
// certificate, the request body read whole and passed on over HTTP/1.1.
class Http2Front {
 public:
  // Writes a private configuration, starts nginx as a child process and waits until its port
  // accepts connections. The constructor reports no failure itself, so callers check ready()
  // before using port().
  Http2Front(const test::TestCertificates& certs, int backend_port) {
    dir_ = certs.dir() + "/nginx";
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. With daemon and master process off, nginx stays a single foreground
    // process, and pid_ is the server itself. The temp paths lie under dir_ so that no system
    // directory has to be writable. A client_max_body_size of 0 lifts nginx's 1 MiB default, which
    // would refuse the 3 MiB upload.
    std::ofstream(dir_ + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir_ << "/nginx.pid;\n"
                                        << "error_log " << dir_
                                        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
                                        << "/proxy;\n"
                                        << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_
                                        << "/uwsgi;\n"
                                        << "  scgi_temp_path " << dir_
                                        << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n"
                                        << "    ssl_certificate " << certs.cert_file() << ";\n    ssl_certificate_key "
                                        << certs.key_file() << ";\n"
                                        << "    client_max_body_size 0;\n    location / { proxy_pass http://127.0.0.1:"
                                        << backend_port << "; proxy_http_version 1.1; }\n  }\n}\n";
    // Built before the fork: the child may only exec.
    const std::string conf = dir_ + "/nginx.conf", log = dir_ + "/error.log";
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", dir_.c_str(), "-c", conf.c_str(), "-e", log.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the test process.
      _exit(127);
    }
    // Waits at most 100 times 50 ms, about five seconds, and ends as soon as a connection
    // succeeds.
    for (int i = 0; i < 100 && !accepting(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Http2Front() {
    // The guard matters: after a failed fork pid_ is -1, and kill(-1, ...) would signal every
    // process this user may signal. Waiting for the child reaps it and makes sure nginx has let go
    // of its files and port.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Probes the port afresh on each call instead of remembering what the constructor saw.
  bool ready() const { return accepting(); }
  int port() const { return port_; }

  // Public so that a test can check for the binary and skip before it builds a front.
  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  // Binds to port 0 on loopback, which makes the kernel choose an unused port, and reads the
  // choice back with getsockname. The socket is closed so that nginx can bind the same number.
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
  // A completed connect is the whole probe; nothing is sent, so neither TLS nor the backend takes
  // part.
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
    // The phrase differs from the standard one on purpose: if it showed up in status_text, the
    // reply would not have come over HTTP/2.
    return Action::reply_with(201, "Stored Nicely", {{"x-ms-request-id", "r-1"}});
  });
  // Declared after the fake service, so it is destroyed first and nginx stops before its backend
  // does.
  Http2Front front(certs_, fake.port());
  ASSERT_TRUE(front.ready()) << "nginx did not start";
  auto transport = transport_trusting(certs_.ca_file());
  // 3,145,733 bytes: large enough to need many HTTP/2 data frames, with five odd bytes so that the
  // last piece is a partial one.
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
    // Comparing digests at the backend shows that the body came through the front whole and in
    // order, for both uploads.
    EXPECT_EQ(r.body_sha256, test::sha256_hex(body));
  }
}

// At most 1 MiB of a body is kept, counted after decompression; the rest is
// counted (exactly when it was read or its length declared, else as a lower
// bound) and dropped.
std::string gzip_of_zeros(std::size_t size) {
  // Zeroing the struct leaves the allocator fields null, which tells zlib to use its own.
  z_stream z{};
  // Adding 16 to the window bits asks for a gzip wrapper instead of a zlib one; 15 is the largest
  // window.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::array<unsigned char, 1 << 16> buffer;
  // One block of zeros is fed again and again, so the full size is never held in memory: 64 MiB
  // takes 64 passes. The last pass, where left reaches 0, finishes the stream. A size of 0
  // finishes on its first pass and gives a valid empty gzip file.
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      deflate(&z, flush);
      // Appends just the bytes produced. A full buffer means that deflate may hold more output, so
      // the inner loop runs until some room is left over.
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
  // Size of the body the caller should receive, in bytes after decompression.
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
  // The flag tells a caller whether body_left_out may be shown as the exact number or only as "at
  // least".
  EXPECT_EQ(response->body_left_out_is_lower_bound, c.at_least);
  if (c.at_least) {
    EXPECT_GE(response->body_left_out, c.left_out);
  } else {
    EXPECT_EQ(response->body_left_out, c.left_out);
  }
}

constexpr std::size_t kMib = 1 << 20;

// An exact count needs a body read to its end or a declared length. The endless reply has neither,
// so it only has to report 16 MiB or more. The last argument names each test after its case, and
// GoogleTest requires those names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LargeBody,
    testing::Values(BodyCase{"JustOneMib",
                             [] {
                               // The limit is inclusive: a body of exactly 1,048,576 bytes is kept
                               // whole and nothing is counted as left out.
                               return Reply{403, {}, {}, std::string(kMib, 'y')};
                             },
                             kMib, 0, false},
                    BodyCase{"SlightlyOverIsReadAndCounted",
                             [] {
                               return Reply{403, {}, {}, std::string(kMib, 'y'), 1000};
                             },
                             kMib, 1000, false},
                    BodyCase{"HugeIsCutAndCountedFromItsLength",
                             [] {
                               // The body is the 7 bytes of "<Error>" plus 200 MiB, 209,715,207 in
                               // all. Taking off the 1,048,576 kept leaves 208,666,631, an exact
                               // figure even though the transfer is cut short.
                               return Reply{403, {}, {}, "<Error>", 200 << 20};
                             },
                             kMib, (200u << 20) + 7 - kMib, false},
                    BodyCase{"EndlessIsCut", [] { return Reply{500, {}, {}, "<Error>", 0, true}; }, kMib, 16u << 20,
                             true},
                    BodyCase{"GzipBombIsCut",
                             [] {
                               // A Content-Length here covers the compressed bytes only and says
                               // nothing about the 64 MiB they unpack to, so the count is a lower
                               // bound.
                               return Reply{201, {}, {{"Content-Encoding", "gzip"}}, gzip_of_zeros(64u << 20)};
                             },
                             kMib, 16u << 20, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace fendrel::http
