// A scriptable stand-in for the blob service, for tests.
//
// FakeService listens on 127.0.0.1 at a port the system chooses, speaks
// HTTP/1.1 (plain, or TLS with a given certificate) and, when asked, HTTP/2
// over TLS, keeps connections alive and serves each connection on a thread of
// its own. By default it behaves
// like the blob service for the two operations the uploader uses: Put Block
// stores a block under its ID, Put Block List commits the listed blocks as
// the blob. A script can override the answer to any request (reply, delay,
// drop the connection, never answer). Every request is recorded.
//
// Typical use:
//   FakeService fake;
//   fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
//     if (is_put_block(r) && r.attempt == 1) return Action::reply(503, "Server Busy");
//     return std::nullopt;  // the default service behaviour
//   });
//   ... run the client against fake.url("container") ...
//   EXPECT_EQ(fake.blob("/container/name"), expected);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fendrel::test {

using Clock = std::chrono::steady_clock;

// One request as the fake saw it. While the script runs, only the request
// line and headers are known; the body fields are filled once it was read.
struct RecordedRequest {
  int index = 0;       // 0-based order of arrival over the service's life
  int connection = 0;  // 0-based index of the connection that carried it
  int attempt = 1;     // 1 + number of earlier requests with the same method and target
  bool http2 = false;  // came as an HTTP/2 stream (header names then in lower case)
  std::string method;
  std::string target;                                        // as received: path, then '?' and the raw query if any
  std::string path;                                          // raw (still percent-encoded) path
  std::string query;                                         // raw query without '?', empty if none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  bool chunked = false;        // Transfer-Encoding: chunked was sent (never read)
  std::int64_t body_size = 0;  // bytes of body actually received
  bool body_complete = false;  // all Content-Length bytes arrived
  std::string body_sha256;     // lower-case hex of the received bytes
  std::string body;            // the received bytes, kept if at most kKeptBodyLimit

  Clock::time_point arrived{};    // request line read
  Clock::time_point completed{};  // response written, or connection dropped

  static constexpr std::int64_t kKeptBodyLimit = 64 * 1024;

  // First value of the header `name` (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Decoded (form-decoded) value of query key `key`, or nullopt.
  std::optional<std::string> query_param(std::string_view key) const;
  // The query's keys in the order they appear.
  std::vector<std::string> query_keys() const;
};

// Recognisers for the two operations of the uploader.
bool is_put_block(const RecordedRequest& r);
bool is_put_block_list(const RecordedRequest& r);
// The decoded `blockid`, or nullopt.
std::optional<std::string> block_id(const RecordedRequest& r);
// The block counter carried in bytes 16..19 (big-endian) of the decoded block
// ID, or nullopt when the ID is not base64 of at least 20 bytes.
std::optional<std::uint32_t> block_number(const RecordedRequest& r);

// A complete HTTP response of the script's making.
struct Reply {
  int status = 200;
  std::string reason;                                        // empty: a standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // Bytes of 'x' sent after `body`, counted in Content-Length (huge bodies
  // without holding them in memory).
  std::int64_t filler_bytes = 0;
  // Chunked transfer coding instead of Content-Length: `body` as the first
  // chunk, then chunks of 'x' for as long as the client reads.
  bool endless_chunked = false;
  // When not zero, `body` is written one byte at a time, each after this
  // pause (a slow link that keeps moving).
  std::chrono::milliseconds drip{0};
};

// What to do with one request.
struct Action {
  enum class Kind {
    kRespond,              // read the body, wait `delay`, send `reply` (or the default answer)
    kRespondBeforeBody,    // send `reply` before reading the body, then read it off and close
    kDropBeforeResponse,   // read the body, wait `delay`, close without answering
    kDropMidBody,          // read `drop_after_bytes` bytes of the body, then close
    kNeverAnswer,          // read the body and hold the connection until the service stops
    kAnswerEarlyAndClose,  // send `reply` before reading the body, then close without reading it:
                           // with a FIN first, or at once with a reset (`reset_connection`).
                           // Over HTTP/2: `reply` on the stream (once `drop_after_bytes` of the
                           // body arrived, when set), then RST_STREAM(`stream_reset_code`) on
                           // it; the connection stays up
  };
  Kind kind = Kind::kRespond;
  std::optional<Reply> reply;  // nullopt with kRespond: the default service behaviour
  std::chrono::milliseconds delay{0};
  std::int64_t drop_after_bytes = 0;
  bool close_after = false;  // close the connection after the response
  bool reset_connection = false;
  // HTTP/2: the error code of the RST_STREAM after an early answer (RFC 9113
  // section 7: 0 NO_ERROR, 2 INTERNAL_ERROR, 8 CANCEL).
  std::uint32_t stream_reset_code = 0;

  static Action reply_with(Reply r);
  // A reply with a status, a reason, optional headers and body.
  static Action reply_with(int status, std::string reason = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});
  // `r` sent before the body is read; the body is then read off and the
  // connection closed.
  static Action reply_before_body(Reply r);
  // The default answer after a delay.
  static Action delayed(std::chrono::milliseconds d);
  static Action drop_before_response();
  static Action drop_mid_body(std::int64_t after_bytes);
  static Action never_answer();
  // `r` before the body is read, then the connection closed with the body
  // unread (the kernel then resets it): after a FIN, or with a reset alone.
  static Action answer_early_and_close(Reply r, bool reset);
};

// The blob service's XML error body for `code` and `message`.
std::string service_error_xml(std::string_view code, std::string_view message);
// A reply like the service's error replies: `x-ms-error-code` and an XML body.
Reply service_error(int status, std::string reason, std::string code, std::string message);

// Decides the answer to one request; nullopt means the default behaviour.
// Runs on the connection's thread, possibly on several at once.
using Script = std::function<std::optional<Action>(const RecordedRequest&)>;

struct CommittedBlock {
  std::string id;
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct FakeServiceOptions {
  // TLS: both set means HTTPS with this PEM certificate (chain) and key.
  std::string cert_file;
  std::string key_file;
  // False: block bodies are hashed but not kept, so blob() is empty and only
  // block_list() tells what was committed. For uploads of hundreds of MiB.
  bool store_blocks = true;
  // True: accept connections and then never read or write on them (for
  // handshake and first-byte time limits).
  bool stall_connections = false;
  // With TLS: offer HTTP/2 (ALPN "h2", then "http/1.1"); a connection on
  // which the client takes it is served over HTTP/2 (fake_service_http2.cpp).
  // There a script may reply, delay (holding the whole connection) or answer
  // early; the other actions are answered with a 501.
  bool http2 = false;
  // The IPv4 address it listens on and its URLs name.
  std::string address = "127.0.0.1";
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  friend struct Http2Events;  // the HTTP/2 side's callbacks
  // Stops: closes every connection, wakes every waiting action, joins all
  // threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://ADDRESS:PORT/" + path (https when TLS is on). `path` has no
  // leading slash; a query may follow.
  std::string url(std::string_view path_and_query = {}) const;

  // Replaces the script. Safe to call while requests are being served.
  void set_script(Script script);

  // Copies of every request so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // The most requests that were between arrival and completion at one time.
  int max_in_flight() const;
  // Number of TCP connections accepted.
  int connections() const;

  // Content of the committed blob at `path` (raw path as requested, e.g.
  // "/container/id/name"), or nullopt if never committed. Empty content when
  // blocks are not stored.
  std::optional<std::string> blob(std::string_view path) const;
  // The committed block list of the blob at `path`, in order.
  std::optional<std::vector<CommittedBlock>> block_list(std::string_view path) const;
  // Paths of every committed blob.
  std::vector<std::string> blob_paths() const;

  // Stops serving now (the destructor does it too). Idempotent.
  void stop();

 private:
  struct Conn;
  struct StagedBlock {
    std::string data;  // empty when blocks are not stored
    std::int64_t size = 0;
    std::string sha256;
  };
  struct Blob {
    std::string data;
    std::vector<CommittedBlock> blocks;
  };

  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  bool serve_one(Conn& conn);
  // Serves a connection on which HTTP/2 was agreed (`ssl` is its SSL*),
  // until either side ends it.
  void serve_http2(void* ssl, int connection);
  Reply default_reply(const RecordedRequest& r, const std::string& body_if_kept, const StagedBlock& staged);
  // Waits `d` or until stop; returns false if stopped.
  bool wait_for(std::chrono::milliseconds d);
  void wait_until_stopped();

  FakeServiceOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> attempts_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int connection_count_ = 0;
  std::map<std::string, std::map<std::string, StagedBlock>> staged_;  // path -> id -> block
  std::map<std::string, Blob> blobs_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A throw-away certificate authority and a server certificate for
// 127.0.0.1, ::1 and localhost, written as PEM files into a fresh temporary
// directory that is removed with the object. Point SSL_CERT_FILE at ca_file()
// so the client trusts the server.
class TestCertificates {
 public:
  // The server certificate names localhost, 127.0.0.1 and ::1, each of
  // `extra_dns_names` (for names that a proxy resolves to the loopback) and
  // each of `extra_ip_addresses` (a server in a network namespace of its own).
  explicit TestCertificates(const std::vector<std::string>& extra_dns_names = {},
                            const std::vector<std::string>& extra_ip_addresses = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace fendrel::test
