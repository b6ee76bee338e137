/*
 * Runs an in-process HTTP(S) server that imitates the block blob upload calls and can misbehave on
 * demand. An accept thread starts one thread per connection, and there serve() does the TLS
 * handshake and calls serve_one() until the connection is to be closed. serve_one() records a
 * request, asks the script for an action, and sends a scripted reply or the one from
 * default_reply(), which stages blocks and commits block lists. The mutex mu_ guards the records,
 * counters, staged blocks and blobs; stop() sets stopping_ under it, wakes the waiting threads and
 * joins them.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

namespace fendrel::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char, which a header byte above 127
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also drops a trailing carriage return, but keeps white space inside the value.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Returns -1 for a character that is no hex digit, which form_decode() uses to spot a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, %XX a byte; a bad escape is kept as is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives 10 and 15, so "af".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string base64(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns nullopt for empty text, a length that is no multiple of four, or characters the decoder
// refuses.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QQ==" decodes to 3
  // bytes, less 2 for the padding, which leaves the single byte "A".
  std::size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Formats a chunk size for chunked transfer encoding, which is written in hex: 65536 becomes
// "10000".
std::string hex_size(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The names come from fixed tables because HTTP dates are in English whatever the locale. gmtime_r
// fills a local struct, so connection threads don't share a buffer.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Fills the status line when a scripted reply leaves its reason empty; a status not listed gives
// "Unknown".
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Makes 16 random bytes and prints them as 32 hex digits grouped 8-4-4-4-12. The generator is
// shared by the connection threads, hence its own mutex, which is separate from mu_ and so may be
// taken while mu_ is held.
std::string request_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  std::string h = to_hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Incremental SHA-256, so that a large body can be hashed piece by piece without being kept. It
// owns the OpenSSL context, which is why copying is disabled.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalizes the context: call it once, after the last update().
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return to_hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string md5_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The bits of the digest stand in for a CRC-64: the client only checks the form.
std::string crc64_base64(std::string_view sha_hex) {
  std::string raw;
  // Takes the first 16 hex digits, which make 8 bytes and thus 12 base64 characters. The same
  // content therefore gets the same value.
  for (std::size_t i = 0; i + 1 < sha_hex.size() && raw.size() < 8; i += 2) {
    raw += static_cast<char>(hex_value(sha_hex[i]) * 16 + hex_value(sha_hex[i + 1]));
  }
  return base64(raw);
}

// The texts of every <Latest>, <Uncommitted> or <Committed> element, in order;
// nullopt when the body is not a block list.
std::optional<std::vector<std::string>> parse_block_list(std::string_view body) {
  auto root = body.find("<BlockList>");
  auto root_end = body.rfind("</BlockList>");
  if (root == std::string_view::npos || root_end == std::string_view::npos || root_end < root) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  // Skips the 11 characters of "<BlockList>".
  std::size_t pos = root + 11;
  while (pos < root_end) {
    // Jumps to the next tag, so line breaks and indentation between elements are ignored.
    auto open = body.find('<', pos);
    if (open == std::string_view::npos || open >= root_end) break;
    auto close = body.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(body.substr(open + 1, close - open - 1));
    // The name is all the text between the angle brackets, so an element with attributes is
    // refused as well.
    if (name != "Latest" && name != "Uncommitted" && name != "Committed") return std::nullopt;
    std::string end_tag = "</" + name + ">";
    auto end = body.find(end_tag, close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // The ID is taken as it stands between the tags, without trimming. It has to equal the decoded
    // blockid of the Put Block request for default_reply() to find it.
    ids.emplace_back(body.substr(close + 1, end - close - 1));
    pos = end + end_tag.size();
  }
  return ids;
}

// ALPN on the server side: HTTP/2 when the client offers it, else HTTP/1.1.
int select_h2_or_http11(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                        unsigned int offered_size, void*) {
  // ALPN wire format: a length byte before each name, in order of preference. The size passed
  // below leaves out the literal's closing NUL.
  static constexpr unsigned char kPreferred[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kPreferred, sizeof kPreferred - 1, offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN, and serve() then speaks
    // HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::vector<std::pair<std::string, std::string>> common_headers() {
  return {
      {"Server", "Windows-Azure-Blob/1.0 Microsoft-HTTPAPI/2.0"},
      {"x-ms-request-id", request_id()},
      {"x-ms-version", "2020-10-02"},
      {"Date", http_date(std::time(nullptr))},
  };
}

}  // namespace

// ---- RecordedRequest and recognisers ------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Header names are compared without regard to case, and the first match wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Finds the first pair whose decoded key matches. A key without "=" yields an empty string, which
// differs from nullopt for a missing key. As "+" decodes to a space, a base64 value must carry it
// as %2B.
std::optional<std::string> RecordedRequest::query_param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    // Moves past this piece before looking at it; without an "&" nothing is left and the loop
    // ends.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Keeps the order of the query and repeated keys, but skips empty pieces such as the one in
// "a=1&&b=2".
std::vector<std::string> RecordedRequest::query_keys() const {
  std::vector<std::string> keys;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (!piece.empty()) keys.push_back(form_decode(piece.substr(0, piece.find('='))));
  }
  return keys;
}

// Requires a blockid, so code behind this check may dereference block_id() without testing it.
bool is_put_block(const RecordedRequest& r) {
  return r.method == "PUT" && r.query_param("comp") == "block" && r.query_param("blockid").has_value();
}

bool is_put_block_list(const RecordedRequest& r) { return r.method == "PUT" && r.query_param("comp") == "blocklist"; }

std::optional<std::string> block_id(const RecordedRequest& r) { return r.query_param("blockid"); }

// Reads the block's number from bytes 16 to 19 of the decoded ID, most significant first: 00 00 01
// 02 gives 258. An ID that doesn't decode or is shorter than 20 bytes has no number.
std::optional<std::uint32_t> block_number(const RecordedRequest& r) {
  auto id = block_id(r);
  if (!id) return std::nullopt;
  auto raw = unbase64(*id);
  if (!raw || raw->size() < 20) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 16; i < 20; ++i) n = (n << 8) | static_cast<unsigned char>((*raw)[static_cast<std::size_t>(i)]);
  return n;
}

Action Action::reply_with(Reply r) {
  Action a;
  a.reply = std::move(r);
  return a;
}

Action Action::reply_with(int status, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
                          std::string body) {
  return reply_with(Reply{status, std::move(reason), std::move(headers), std::move(body)});
}

// The reply goes out before the body is read, and no 100 Continue is sent. The connection closes
// once the body has been drained.
Action Action::reply_before_body(Reply r) {
  Action a;
  a.kind = Kind::kRespondBeforeBody;
  a.reply = std::move(r);
  return a;
}

// Leaves the reply unset, so after the pause the request gets its default reply, provided the
// server isn't stopping.
Action Action::delayed(std::chrono::milliseconds d) {
  Action a;
  a.delay = d;
  return a;
}

// The body is read and recorded in full, then the connection closes without an answer. The default
// reply is never computed, so nothing is staged or committed.
Action Action::drop_before_response() {
  Action a;
  a.kind = Kind::kDropBeforeResponse;
  return a;
}

// The count is in body bytes; serve_one() caps it at the Content-Length.
Action Action::drop_mid_body(std::int64_t after_bytes) {
  Action a;
  a.kind = Kind::kDropMidBody;
  a.drop_after_bytes = after_bytes;
  return a;
}

// Answers without reading the body. With reset the client sees the connection aborted, otherwise
// the sending side is shut down first.
Action Action::answer_early_and_close(Reply r, bool reset) {
  Action a;
  a.kind = Kind::kAnswerEarlyAndClose;
  a.reply = std::move(r);
  a.reset_connection = reset;
  return a;
}

// Holds the connection open and silent until the server stops, so the client has to rely on its
// own timeout.
Action Action::never_answer() {
  Action a;
  a.kind = Kind::kNeverAnswer;
  return a;
}

// Starts with a UTF-8 byte order mark, which a client has to skip before parsing. Code and message
// are inserted unescaped, so callers pass text that is valid inside XML.
std::string service_error_xml(std::string_view code, std::string_view message) {
  std::string body = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>";
  body += code;
  body += "</Code><Message>";
  body += message;
  body += "</Message></Error>";
  return body;
}

// Gives the error code twice, in the x-ms-error-code header and in the XML body, so a client can
// read it from either.
Reply service_error(int status, std::string reason, std::string code, std::string message) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = common_headers();
  r.headers.emplace_back("x-ms-error-code", code);
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = service_error_xml(code, message + "\nRequestId:" + request_id() + "\nTime:2026-12-16T00:00:00.0000000Z");
  return r;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

// ---- Connections ---------------------------------------------------------

struct FakeService::Conn {
  int fd = -1;
  // Stays null on a plain HTTP connection, which is how the read and write methods choose their
  // calls.
  SSL* ssl = nullptr;
  int index = 0;
  std::string buf;  // bytes read but not yet consumed, from `pos`
  // Bytes of buf before this offset are consumed already.
  std::size_t pos = 0;
  bool reset_on_close = false;  // close with a reset instead of a FIN

  // Reads at least one byte from the peer; <= 0 at the end or on failure.
  long raw_read(char* p, std::size_t n) {
    if (ssl != nullptr) {
      // SSL_read takes an int, so the request is capped at 1 MiB; callers loop for the rest.
      int r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      return r;
    }
    for (;;) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

  // Loops because a write may take just part of the data. False means the connection can't be used
  // any more.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl != nullptr) {
        w = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a hang-up by the peer into an error return instead of a SIGPIPE.
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  std::size_t buffered() const { return buf.size() - pos; }

  bool fill() {
    // The buffer is emptied once it is wholly consumed. Otherwise new bytes go behind the unread
    // ones, so a partly received line stays intact.
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    char tmp[16384];
    long r = raw_read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(r));
    return true;
  }

  // One line without its CRLF (or LF); nullopt at the end or when too long.
  std::optional<std::string> read_line() {
    for (;;) {
      auto nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the memory a peer can use by sending data without a line end.
      if (buffered() > 65536) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }

  // Up to n body bytes: buffered ones first, then from the peer.
  long read_some(char* p, std::size_t n) {
    // Body bytes often arrive together with the headers and sit in the buffer, so they must be
    // handed out before the socket is read again. Callers never ask for more than the body has
    // left, so a following request stays buffered.
    if (buffered() > 0) {
      std::size_t k = std::min(n, buffered());
      std::memcpy(p, buf.data() + pos, k);
      pos += k;
      return static_cast<long>(k);
    }
    return raw_read(p, n);
  }
};

FakeService::FakeService(FakeServiceOptions options) : options_(std::move(options)) {
  // A client that hangs up mid-response must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  // A certificate file switches the server to https; without one it speaks plain HTTP.
  if (!options_.cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test certificate or key");
    }
    if (options_.http2) SSL_CTX_set_alpn_select_cb(ctx, &select_h2_or_http11, nullptr);
    ssl_ctx_ = ctx;
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so several servers can run side by side.
  // getsockname() below reads back the chosen one for url().
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + options_.address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, as the thread uses the listening socket at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
  // The connection threads use the TLS context, so they must have ended before it is freed.
  stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Wakes every waiting thread, then joins them all. The order matters: flag, condition variable,
// listener, accept thread, connections. A second call returns at once.
void FakeService::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Wakes accept().
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before threads_ is taken over, so no connection thread can be added behind the swap
  // below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // Ends blocked reads and writes. serve() closes the socket and sets fd to -1 under the same
      // mutex, so a number the system has reused is never shut down here.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The threads are joined outside the lock because they need mu_ to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

// Adds the slash itself, so pass "c/b" and not "/c/b". The lookups by path, in contrast, want
// "/c/b", as it stands in the request line.
std::string FakeService::url(std::string_view path_and_query) const {
  std::string u = ssl_ctx_ != nullptr ? "https" : "http";
  u += "://" + options_.address + ":" + std::to_string(port_) + "/";
  u += path_and_query;
  return u;
}

void FakeService::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// Returns a copy taken under the lock. A request still in progress may be among them, with its
// body fields not filled in yet.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeService::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

int FakeService::connections() const {
  std::lock_guard lock(mu_);
  return connection_count_;
}

// The path is matched as sent, percent-encoding included. The content is put together from stored
// blocks, so without store_blocks it is empty while block_list() still has sizes and hashes.
std::optional<std::string> FakeService::blob(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(std::string(path));
  if (it == blobs_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::vector<CommittedBlock>> FakeService::block_list(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(std::string(path));
  if (it == blobs_.end()) return std::nullopt;
  return it->second.blocks;
}

std::vector<std::string> FakeService::blob_paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [p, b] : blobs_) paths.push_back(p);
  return paths;
}

// Sleeps for d but wakes early on stop(). True means the time passed and the server still runs;
// false tells the caller to give up.
bool FakeService::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

void FakeService::wait_until_stopped() {
  std::unique_lock lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

void FakeService::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left the queue is no reason to end; other errors are,
      // among them the one stop() causes by shutting the listener down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // A connection can be accepted just after stop() has set the flag. It is closed here instead
    // of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn->index = connection_count_++;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakeService::serve(std::shared_ptr<Conn> conn) {
  // The TCP connection is accepted but nothing is read or written, so a TLS handshake or request
  // stalls until the server stops.
  if (options_.stall_connections) {
    wait_until_stopped();
  } else {
    bool ok = true;
    if (ssl_ctx_ != nullptr) {
      conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      SSL_set_fd(conn->ssl, conn->fd);
      ok = SSL_accept(conn->ssl) == 1;
      // OpenSSL's error queue belongs to the thread; it is cleared so that a failed handshake
      // can't colour later calls.
      if (!ok) ERR_clear_error();
      const unsigned char* protocol = nullptr;
      unsigned int protocol_size = 0;
      if (ok) SSL_get0_alpn_selected(conn->ssl, &protocol, &protocol_size);
      // The size stays 0 when no protocol was negotiated, which leads to the HTTP/1.1 loop below.
      if (protocol_size == 2 && std::memcmp(protocol, "h2", 2) == 0) {
        serve_http2(conn->ssl, conn->index);
        // serve_http2() has dealt with the connection, so the HTTP/1.1 loop must not run on it.
        ok = false;
      }
    }
    while (ok && serve_one(*conn)) {
    }
  }
  // Closed abruptly, without a TLS close_notify: a dropped connection.
  std::lock_guard lock(mu_);
  if (conn->ssl != nullptr) SSL_free(conn->ssl);
  conn->ssl = nullptr;
  if (conn->reset_on_close) {
    // Lingering with a timeout of zero makes close() send a reset and drop unsent data.
    linger abort_on_close{1, 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else {
    ::shutdown(conn->fd, SHUT_RDWR);
  }
  ::close(conn->fd);
  conn->fd = -1;
  ERR_clear_error();
}

// Serves one request; false when the connection is to be closed.
bool FakeService::serve_one(Conn& conn) {
  std::optional<std::string> line;
  // Skips blank lines before the request line.
  do {
    line = conn.read_line();
    if (!line) return false;
  } while (line->empty());

  RecordedRequest rec;
  rec.arrived = Clock::now();
  rec.connection = conn.index;
  {
    // The target is what lies between the first and the last space. "PUT /c/b?comp=block HTTP/1.1"
    // gives the path "/c/b" and the query "comp=block". With fewer than two spaces the connection
    // closes and no request is recorded.
    auto sp1 = line->find(' ');
    auto sp2 = line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    rec.method = line->substr(0, sp1);
    rec.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
  }
  for (;;) {
    auto h = conn.read_line();
    if (!h) return false;
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) continue;
    rec.headers.emplace_back(h->substr(0, colon), trim(std::string_view(*h).substr(colon + 1)));
  }
  std::int64_t content_length = 0;
  if (auto cl = rec.header("Content-Length")) {
    // The whole value must be a number that is not negative: "12x" and "-1" both close the
    // connection unanswered. A missing header counts as 0.
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), content_length);
    if (ec != std::errc() || end != cl->data() + cl->size() || content_length < 0) return false;
  }
  if (auto te = rec.header("Transfer-Encoding")) rec.chunked = te->find("chunked") != std::string::npos;
  bool client_close = false;
  if (auto c = rec.header("Connection")) client_close = iequals(*c, "close");

  Script script;
  std::size_t slot;
  {
    std::lock_guard lock(mu_);
    rec.index = static_cast<int>(requests_.size());
    // Attempts are counted per method and full target, query included, so a retry of the same
    // block gets 2 while another block starts at 1.
    rec.attempt = ++attempts_[rec.method + " " + rec.target];
    requests_.push_back(rec);
    // An index is kept instead of a reference, because requests of other connections can make the
    // vector reallocate.
    slot = requests_.size() - 1;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    // Copied so that the script runs without mu_ held; it may then call the service's own methods,
    // which lock it.
    script = script_;
  }
  // Marks the request complete, once: just before its response is written
  // (so the client cannot start another request while this one still counts
  // as in flight) or on any other way out.
  struct Done {
    FakeService* self;
    std::size_t slot;
    bool finished = false;
    void finish() {
      // The destructor calls this again after a normal reply; the flag keeps in_flight_ from being
      // lowered twice.
      if (finished) return;
      finished = true;
      std::lock_guard lock(self->mu_);
      --self->in_flight_;
      self->requests_[slot].completed = Clock::now();
    }
    ~Done() { finish(); }
  } done{this, slot};

  if (rec.chunked) {
    // The uploader must never send a body of unknown length.
    Reply r = service_error(411, "Length Required", "MissingContentLengthHeader", "Chunked bodies are refused.");
    std::string out = "HTTP/1.1 411 Length Required\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + r.body;
    conn.write_all(out);
    return false;
  }

  // Without a script, or when it returns nullopt, the default action applies.
  Action action = script ? script(rec).value_or(Action{}) : Action{};

  // Writes the status line, headers and body in the manner the reply asks for. False means the
  // connection can't carry another request, because of a failed write, a stop, or an endless body.
  auto write_reply = [&](const Reply& r, bool close) {
    done.finish();
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? reason_phrase(r.status) : r.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      if (iequals(k, "Content-Length")) has_length = true;
    }
    if (r.endless_chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      // The filler counts as part of the body: 10 body bytes and 100 filler bytes give a length of
      // 110.
      out += "Content-Length: " + std::to_string(static_cast<std::int64_t>(r.body.size()) + r.filler_bytes) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (r.endless_chunked) {
      if (!r.body.empty()) out += hex_size(r.body.size()) + "\r\n" + r.body + "\r\n";
    } else if (r.drip.count() == 0) {
      out += r.body;
    }
    if (!conn.write_all(out)) return false;
    if (r.drip.count() > 0 && !r.endless_chunked) {
      for (char c : r.body) {
        if (!wait_for(r.drip) || !conn.write_all(std::string_view(&c, 1))) return false;
      }
    }
    const std::string filler(64 * 1024, 'x');
    if (r.endless_chunked) {
      const std::string chunk = hex_size(filler.size()) + "\r\n" + filler + "\r\n";
      // Ends when the client hangs up or stop() shuts the socket down; the closing chunk of size
      // zero is never sent.
      while (conn.write_all(chunk)) {
      }
      return false;
    }
    // Sends the filler in pieces of up to 64 KiB: 100000 bytes go out as 65536 and then 34464.
    for (std::int64_t left = r.filler_bytes; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(filler.size())));
      if (!conn.write_all(std::string_view(filler).substr(0, n))) return false;
      left -= static_cast<std::int64_t>(n);
    }
    return true;
  };

  // A block list must be whole to be parsed, and a block whole to be stored. Other bodies are kept
  // up to kKeptBodyLimit.
  const bool keep_whole_body = is_put_block_list(rec) || (is_put_block(rec) && options_.store_blocks);
  std::string body;
  Sha256 hash;
  // Reads up to `limit` body bytes; false if the peer went away first.
  auto read_body = [&](std::int64_t limit) {
    std::vector<char> chunk(256 * 1024);
    std::int64_t got = 0;
    while (got < limit) {
      long n = conn.read_some(chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                static_cast<std::int64_t>(chunk.size()), limit - got)));
      if (n <= 0) break;
      hash.update(chunk.data(), static_cast<std::size_t>(n));
      // Beyond the limit the bytes are still hashed and counted, so size and digest are right for
      // bodies that aren't kept.
      if (keep_whole_body || got + n <= RecordedRequest::kKeptBodyLimit) {
        body.append(chunk.data(), static_cast<std::size_t>(n));
      }
      got += n;
    }
    std::lock_guard lock(mu_);
    auto& r = requests_[slot];
    r.body_size = got;
    // Compared with the Content-Length, not the limit, so a body that kDropMidBody cuts short is
    // recorded as incomplete.
    r.body_complete = got == content_length;
    // This finalizes the hash, so read_body may run once per request; the paths below see to that.
    r.body_sha256 = hash.hex();
    if (got <= RecordedRequest::kKeptBodyLimit) r.body = body.substr(0, static_cast<std::size_t>(got));
    // The local copy is updated too, as default_reply() gets rec and not the stored record.
    rec.body_size = r.body_size;
    rec.body_complete = r.body_complete;
    rec.body_sha256 = r.body_sha256;
    return got == limit;
  };

  // No 100 Continue goes out for kRespondBeforeBody, so a client that waits for it gets the final
  // answer while it still holds its body back.
  if (action.kind != Action::Kind::kRespondBeforeBody && content_length > 0) {
    if (auto e = rec.header("Expect"); e && iequals(*e, "100-continue")) {
      if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
  }

  // These actions end the connection without the normal path of reading the whole body and then
  // replying.
  switch (action.kind) {
    case Action::Kind::kAnswerEarlyAndClose: {
      Reply r = action.reply ? *action.reply : Reply{500, {}, {}, {}};
      write_reply(r, true);
      if (action.reset_connection) {
        conn.reset_on_close = true;
      } else {
        ::shutdown(conn.fd, SHUT_WR);
        // Gives the client a moment to read the answer before serve() closes the socket.
        wait_for(std::chrono::milliseconds(100));
      }
      return false;
    }
    case Action::Kind::kRespondBeforeBody: {
      Reply r = action.reply ? *action.reply : Reply{500, {}, {}, {}};
      if (!write_reply(r, true)) return false;
      // Drains the body after the answer, so the client can finish sending and the request still
      // gets its size and hash.
      read_body(content_length);
      return false;
    }
    case Action::Kind::kDropMidBody: read_body(std::min(action.drop_after_bytes, content_length)); return false;
    default: break;
  }

  // A client that leaves in mid-body gets no answer, but its request stays recorded with
  // body_complete false.
  if (!read_body(content_length)) return false;
  if (action.delay.count() > 0 && !wait_for(action.delay)) return false;

  switch (action.kind) {
    case Action::Kind::kDropBeforeResponse: return false;
    case Action::Kind::kNeverAnswer: wait_until_stopped(); return false;
    default: break;
  }

  Reply reply;
  if (action.reply) {
    reply = *action.reply;
  } else {
    // Size and hash are kept even without store_blocks, so block_list() can report them while the
    // data itself is left out.
    StagedBlock staged{options_.store_blocks ? body : std::string(), rec.body_size, rec.body_sha256};
    reply = default_reply(rec, body, staged);
  }
  bool close = action.close_after || client_close;
  if (!write_reply(reply, close)) return false;
  return !close;
}

// Plays the part of the service when the action has no reply of its own. Put Block stages data
// under its path, Put Block List turns staged blocks into a blob, and anything else gets an error.
Reply FakeService::default_reply(const RecordedRequest& r, const std::string& body, const StagedBlock& staged) {
  if (r.method != "PUT") {
    return service_error(405, "The resource doesn't support specified Http Verb.", "UnsupportedHttpVerb",
                         "The resource doesn't support specified Http Verb.");
  }
  if (is_put_block(r)) {
    {
      std::lock_guard lock(mu_);
      // Sending the same ID again for a path replaces the earlier block, so a retry leaves no
      // duplicate.
      staged_[r.path][*block_id(r)] = staged;
    }
    Reply reply{201, "Created", common_headers(), {}};
    reply.headers.emplace_back("x-ms-content-crc64", crc64_base64(staged.sha256));
    reply.headers.emplace_back("x-ms-request-server-encrypted", "true");
    return reply;
  }
  if (is_put_block_list(r)) {
    auto ids = parse_block_list(body);
    if (!ids) {
      return service_error(400, "XML specified is not syntactically valid.", "InvalidXmlDocument",
                           "XML specified is not syntactically valid.");
    }
    Blob blob;
    {
      std::lock_guard lock(mu_);
      auto& staged_here = staged_[r.path];
      // Blocks are joined in the order of the list, not of their arrival. The three element names
      // are treated alike: each ID is looked up among the staged blocks, not in a blob committed
      // earlier. An empty list makes an empty blob.
      for (const auto& id : *ids) {
        auto it = staged_here.find(id);
        if (it == staged_here.end()) {
          // Returns before the erase, so the staged blocks survive and a corrected list can still
          // be committed.
          return service_error(400, "The specified block list is invalid.", "InvalidBlockList",
                               "The specified block list is invalid.");
        }
        blob.data += it->second.data;
        blob.blocks.push_back(CommittedBlock{id, it->second.size, it->second.sha256});
      }
      // A commit clears all staged blocks of the path, including those the list left out. The
      // reference staged_here must not be used after this.
      staged_.erase(r.path);
    }
    // Hashing may take long for a large blob, so it is done without the lock and other connections
    // go on.
    std::string md5 = md5_base64(blob.data);
    std::string sha = sha256_hex(blob.data);
    {
      std::lock_guard lock(mu_);
      // Replaces a blob committed earlier at the same path.
      blobs_[r.path] = std::move(blob);
    }
    Reply reply{201, "Created", common_headers(), {}};
    // Derived from the first ten hex digits of the content's hash, so equal content gets an equal
    // ETag.
    reply.headers.emplace_back("ETag", "\"0x8DD1D" + sha.substr(0, 10) + "\"");
    reply.headers.emplace_back("Last-Modified", http_date(std::time(nullptr)));
    reply.headers.emplace_back("Content-MD5", md5);
    reply.headers.emplace_back("x-ms-content-crc64", crc64_base64(sha));
    reply.headers.emplace_back("x-ms-request-server-encrypted", "true");
    return reply;
  }
  return service_error(400, "Value for one of the query parameters specified in the request URI is invalid.",
                       "InvalidQueryParameterValue",
                       "Value for one of the query parameters specified in the request URI is invalid.");
}

}  // namespace fendrel::test
