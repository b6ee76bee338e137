// The HTTPS transport on libcurl.
//
// One multi handle, driven by one thread of the transport's own, carries every
// request: its connection cache is the one pool shared by all requests, and
// curl_multi_wakeup lets a cancellation reach a transfer in flight at once.
// A caller's thread prepares its easy handle, hands it to the driver and
// waits; all libcurl work on the multi handle happens on the driver thread.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/ca_bundle.h"
#include "http/transport_error.h"
#include "http/transport.h"
#include "http/proxy.h"

namespace fendrel::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30'000;
// A TLS handshake ends when nothing of it has moved for this long; however
// it moves, it may take no longer than the stall limit. A fixed 10 seconds
// for the whole handshake made the program unusable on the slow, busy links
// its users have (a handshake there takes 10 to 15 seconds and more), so the
// limit measures movement, not duration.
constexpr auto kTlsHandshakeStillLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr long kHappyEyeballsMs = 300;
constexpr long kIdleConnectionMaxAge = 90;
constexpr long kMaxCachedConnections = 100;
// How much of a response body is kept, counted after decompression: error
// bodies are a few hundred bytes, and a server that sends more must not be
// able to fill the memory. What lies beyond is read and dropped, up to
// kDroppedBodyLimit more, so that the connection stays usable; past that the
// connection is closed.
constexpr std::size_t kKeptBodyLimit = 1024 * 1024;
constexpr std::uint64_t kDroppedBodyLimit = 16 * 1024 * 1024;
// The head of a response (interim ones included) is kept whole, so it has a
// bound of its own; no service head comes near it.
constexpr std::size_t kHeadLimit = 1024 * 1024;
// Debian's libcurl copies each block body through its upload buffer, one per
// transfer in flight, all resident while blocks go up. 128 KiB keeps the copy
// and the send that follows in the driver thread's cache and the four buffers
// at 512 KiB; 256 KiB spends 512 KiB more for about 2% less CPU, libcurl's
// 64 KiB default is clearly slower (bench/RESULTS.md). The release build's
// libcurl sends bodies from where they are (scripts/patches/), and the size
// only bounds each write.
constexpr long kLargeUploadBuffer = 128 * 1024;
// How much of an answer that libcurl left unread behind a failed send is read
// (see read_unread_answer): a refusal's head and its short body, with room.
constexpr std::size_t kUnreadAnswerLimit = 64 * 1024;
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// How often the driver looks at cancellations and handshake limits while
// transfers are running (a cancellation also wakes it at once).
constexpr int kDriverTickMs = 100;

// Settings the environment gives, read once per process.
const ProxySettings& proxy_settings() { return ProxySettings::of_process(); }

// The standard reason phrase of a status code, for HTTP/2 status lines,
// which carry none.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl's words for a failure may name URLs (a redirect target, say); no
// query may reach the user, and no value of the request's own query either.
std::string scrub_cause(std::string cause, const Url& url) {
  std::string out;
  std::size_t i = 0;
  while (i < cause.size()) {
    std::size_t scheme = cause.find("://", i);
    if (scheme == std::string::npos) break;
    std::size_t end = cause.find_first_of(" \t\r\n'\"<>", scheme);
    if (end == std::string::npos) end = cause.size();
    std::size_t query = cause.find_first_of("?#", scheme);
    // No user information either: the text before a URL's last "@" may be
    // a password, also one whose unencoded "/" or "?" cut the URL short.
    const std::size_t at = cause.rfind('@', end);
    if (at != std::string::npos && at > scheme) {
      out.append(cause, i, scheme + 3 - i);
      out.append("REDACTED@");
      out.append(cause, at + 1, std::min(cause.find_first_of("?#", at), end) - at - 1);
    } else {
      out.append(cause, i, std::min(query, end) - i);
    }
    i = end;
  }
  out.append(cause, std::min(i, cause.size()));
  if (url.raw_query) {
    for (const auto& pair : parse_form_query(*url.raw_query)) {
      // Short values ("c", "https") are not secrets and would mangle the text.
      if (pair.value.size() < 8) continue;
      for (std::size_t at; (at = out.find(pair.value)) != std::string::npos;) {
        out.replace(at, pair.value.size(), "REDACTED");
      }
    }
  }
  return out;
}

// What the kernel tells of a connection's progress: the bytes the peer has
// acknowledged and those that arrived (TCP_INFO), or where that is not
// available, the bytes still waiting to be acknowledged.
struct LinkCounters {
  bool valid = false;
  bool has_tcp_info = false;
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  int unacked = 0;
};

LinkCounters read_link_counters(curl_socket_t socket) {
  LinkCounters counters;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
      size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    counters.valid = counters.has_tcp_info = true;
    counters.acked = info.tcpi_bytes_acked;
    counters.received = info.tcpi_bytes_received;
    return counters;
  }
  int unacked = 0;
  if (::ioctl(socket, SIOCOUTQ, &unacked) == 0) {
    counters.valid = true;
    counters.unacked = unacked;
  }
  return counters;
}

// True when the peer took or sent something between `before` and `after`.
bool link_progressed(const LinkCounters& before, const LinkCounters& after) {
  if (!before.valid || !after.valid || before.has_tcp_info != after.has_tcp_info) return false;
  if (after.has_tcp_info) return after.acked != before.acked || after.received != before.received;
  return after.unacked < before.unacked;
}

// One exchange (one try, or one redirect of it) from the caller's thread to
// the driver and back.
struct Transfer {
  const Request* request = nullptr;
  // The proxy the request goes through, if any (ProxySettings::route_for).
  std::optional<ProxyUrl> proxy;
  std::vector<std::string> proxy_challenges;  // its Proxy-Authenticate values (note_proxy_challenge)
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url_text;  // what libcurl is given: no fragment, no user information
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  Response response;
  bool asked_for_gzip = false;

  // The head being read: its status, and whether a final (not 1xx) head
  // has ended. `answered_early` when it ended before the whole request body
  // was sent.
  long head_status = 0;
  bool head_complete = false;
  bool answered_early = false;
  std::size_t head_bytes = 0;
  // Body bytes past kKeptBodyLimit, and whether reading stopped early
  // because there were too many of them.
  std::uint64_t body_dropped = 0;
  bool body_cut = false;
  // Why a callback stopped the transfer; static text, so that setting it
  // cannot fail.
  const char* callback_failure = nullptr;

  // An answer the server had sent before the sending failed, which libcurl
  // did not read (see read_unread_answer). `close_reader` is the transport's
  // slot naming the transfer whose plain connection is read as libcurl closes
  // it; `reading_unread` keeps the debug callback from acting on the texts
  // that this reading itself may cause.
  std::string unread_answer;
  Transfer** close_reader = nullptr;
  bool reading_unread = false;

  // Set by the cancellation callback (any thread), read by the driver.
  std::atomic<bool> cancelled{false};
  // Driver only: when the last TLS handshake began (the TCP connection, or
  // the proxy's tunnel, was up), and libcurl's handshake-done time then.
  std::optional<Clock::time_point> handshake_started;
  curl_off_t app_connect_at_start = 0;
  Clock::time_point handshake_movement{};
  // Driver only: when the transfer was handed to libcurl (its connect limit
  // runs from there), and the connection's socket with what its kernel said
  // at the last look (see link_moved).
  Clock::time_point added_at{};
  curl_socket_t socket = CURL_SOCKET_BAD;
  LinkCounters seen_link{};
  // Driver only: when bytes last moved, once the request began to go out.
  bool exchanging = false;
  Clock::time_point last_movement{};
  curl_off_t seen_sent = 0;
  curl_off_t seen_received = 0;
  std::size_t seen_head_bytes = 0;

  // Completion, under the transport's mutex.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> abort_cause;
  std::condition_variable finished;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

// Called by libcurl, on the driver thread, just before a TLS handshake
// begins: that starts the handshake's own time limit (see handshake_overdue).
CURLcode note_handshake_start(CURL* easy, void* tls_context, void* user) {
  // libcurl traces every TLS record for its verbose texts, which are wanted
  // only for send failures (see note_debug_text): no tracing.
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(tls_context), nullptr);
  auto* t = static_cast<Transfer*>(user);
  t->handshake_started = Clock::now();
  t->handshake_movement = *t->handshake_started;
  t->app_connect_at_start = 0;
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &t->app_connect_at_start);
  return CURLE_OK;
}

// No exception may cross libcurl: the callbacks below catch everything and
// stop the transfer instead (returning less than they were given).
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string& kept = t->response.body;
  const std::size_t keep = std::min(n, kKeptBodyLimit - std::min(kKeptBodyLimit, kept.size()));
  try {
    kept.append(data, keep);
  } catch (...) {
    t->callback_failure = "out of memory while reading the response";
    return 0;
  }
  t->body_dropped += n - keep;
  if (t->body_dropped > kDroppedBodyLimit) {
    t->body_cut = true;
    return 0;
  }
  return n;
}

void read_head_line(Transfer* t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): forget what came before.
    t->response.headers = Headers();
    t->response.body.clear();
    t->body_dropped = 0;
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    std::string_view code = rest.substr(0, rest.find(' '));
    t->head_status = std::strtol(std::string(code).c_str(), nullptr, 10);
    if (line.starts_with("HTTP/1.")) {
      t->response.status_text = std::string(rest);
    } else {
      t->response.status_text = fmt::format("{} {}", code, reason_phrase(t->head_status));
    }
    return;
  }
  if (line.empty() || line.front() == '\r' || line.front() == '\n') {
    if (t->head_status >= 200) {
      t->head_complete = true;
      curl_off_t sent = 0;
      curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      t->answered_early = static_cast<std::uint64_t>(sent) < t->request->body.size();
    }
    return;
  }
  // Obsolete folded continuations are not honoured: dropped.
  if (line.front() == ' ' || line.front() == '\t') return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t->response.headers.add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->head_bytes += n;
  if (t->head_bytes > kHeadLimit) {
    t->callback_failure = "the response head is larger than 1 MiB";
    return 0;
  }
  try {
    read_head_line(t, std::string_view(data, n));
  } catch (...) {
    t->callback_failure = "out of memory while reading the response";
    return 0;
  }
  return n;
}

// An answer that libcurl leaves unread.
//
// A service that refuses a block (an expired SAS, say) answers at once and
// closes the connection without reading the rest of the body; its kernel then
// resets the connection as more of the block arrives. libcurl looks for
// something to read before each send, but when the answer and the reset both
// land after that look, libcurl 7.88 fails the send and closes the connection
// without reading the answer that waits there. A reset empties only the
// sending side: the answer is still in the receive queue. So it is read here,
// when the send fails: from the TLS session before libcurl ends it, or from a
// plain connection's socket as libcurl closes it. Then read_unread_answer()
// gives those bytes to libcurl's own parser.

void append_unread(Transfer* t, const char* data, std::size_t n) {
  try {
    t->unread_answer.append(data, n);
  } catch (...) {
    t->unread_answer.clear();  // an answer cut short is no answer
  }
}

// What the TLS session of a failed send still has to read.
void read_unread_tls(Transfer* t, const curl_tlssessioninfo& session) {
  if (session.backend != CURLSSLBACKEND_OPENSSL) return;
  SSL* ssl = static_cast<SSL*>(session.internals);
  // Over HTTP/2 the streams are framed inside the session: not read here.
  const unsigned char* protocol = nullptr;
  unsigned int protocol_size = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
  if (protocol_size == 2 && std::memcmp(protocol, "h2", 2) == 0) return;
  std::array<char, 16 * 1024> buffer;
  while (t->unread_answer.size() < kUnreadAnswerLimit) {
    const int want = static_cast<int>(std::min(buffer.size(), kUnreadAnswerLimit - t->unread_answer.size()));
    const int n = SSL_read(ssl, buffer.data(), want);
    if (n <= 0) break;
    append_unread(t, buffer.data(), static_cast<std::size_t>(n));
  }
}

// What a plain connection's socket still has to read; it is about to close.
void read_unread_plain(Transfer* t, curl_socket_t socket) {
  std::array<char, 16 * 1024> buffer;
  while (t->unread_answer.size() < kUnreadAnswerLimit) {
    const std::size_t want = std::min(buffer.size(), kUnreadAnswerLimit - t->unread_answer.size());
    const ssize_t n = ::recv(socket, buffer.data(), want, MSG_DONTWAIT);
    if (n <= 0) break;
    append_unread(t, buffer.data(), static_cast<std::size_t>(n));
  }
}

// A Proxy-Authenticate line of a proxy's answer, kept for the words of a
// 407. libcurl gives the head of an answer to CONNECT to no callback but
// this one.
void note_proxy_challenge(Transfer* t, std::string_view line) {
  constexpr std::string_view kName = "proxy-authenticate:";
  if (!t->proxy || t->proxy_challenges.size() >= 8 || line.size() < kName.size() ||
      !iequals(line.substr(0, kName.size()), kName)) {
    return;
  }
  try {
    t->proxy_challenges.emplace_back(trim(line.substr(kName.size(), 256)));
  } catch (...) {
    // Without it, the 407 is worded without the scheme.
  }
}

// libcurl's debug callback, for its texts only: the one that says a send
// failed is the moment to read an answer left unread. Over TLS that text comes
// twice: first from the socket, from within the TLS write (the session is
// busy then), and once more when the write has returned.
int note_debug_text(CURL* easy, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_IN) {
    note_proxy_challenge(t, std::string_view(data, size));
    return 0;
  }
  if (type != CURLINFO_TEXT || t->reading_unread) return 0;
  const std::string_view text(data, size);
  const bool plain_failure = text.starts_with("Send failure: ");
  const bool tls_failure = text.find(" SSL_write: ") != std::string_view::npos;
  if (!plain_failure && !tls_failure) return 0;
  curl_tlssessioninfo* session = nullptr;
  const bool tls = curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
                   session->internals != nullptr;
  t->reading_unread = true;
  if (plain_failure && !tls) {
    t->unread_answer.clear();
    *t->close_reader = t;
  } else if (tls_failure && tls) {
    t->unread_answer.clear();
    read_unread_tls(t, *session);
  }
  t->reading_unread = false;
  return 0;
}

// libcurl's socket closing, for every connection: reads the answer left
// unread on the one whose send has just failed.
int close_socket(void* user, curl_socket_t socket) {
  auto* close_reader = static_cast<Transfer**>(user);
  if (*close_reader != nullptr) {
    read_unread_plain(*close_reader, socket);
    *close_reader = nullptr;
  }
  return ::close(socket);
}

// For the parse of an unread answer: a loopback listener that serves the
// bytes to libcurl's one connection, once it is up.
struct UnreadAnswerFeed {
  int listener = -1;
  int served = -1;
  const std::string* bytes = nullptr;
};

int feed_unread_answer(void* user, char*, char*, int, int local_port) {
  auto* feed = static_cast<UnreadAnswerFeed*>(user);
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  feed->served = ::accept4(feed->listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
  // Only libcurl's own connection is served.
  if (feed->served < 0 || ntohs(peer.sin_port) != local_port) return CURL_PREREQFUNC_ABORT;
  // The bytes fit the sending buffer, so the send does not wait for libcurl,
  // which reads only once this returns; the time limit is a safeguard.
  const int buffer_size = 4 * static_cast<int>(kUnreadAnswerLimit);
  ::setsockopt(feed->served, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  const timeval limit{1, 0};
  ::setsockopt(feed->served, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < feed->bytes->size();) {
    const ssize_t n = ::send(feed->served, feed->bytes->data() + sent, feed->bytes->size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return CURL_PREREQFUNC_ABORT;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(feed->served, SHUT_WR);
  return CURL_PREREQFUNC_OK;
}

// The port a URL reaches, with the scheme's default filled in.
std::string_view effective_port(const Url& url) {
  std::string_view port = url.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
}

// Same scheme, host and port. Only there may a redirect take the request:
// the SAS and the block travel with it.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && iequals(a.host, b.host) && effective_port(a) == effective_port(b);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The text of a time limit: "120 seconds", "1.5 seconds".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} seconds", std::chrono::duration<double>(limit).count());
}

// Proxy failures, said as the proxy's. A failure that happened at the proxy
// is worded so that the user sees it was the proxy (scheme, host and port,
// and the variable that named it, never the credentials) and what it said.

// The authentication schemes that Proxy-Authenticate values ask for, each
// as a token of at most 32 characters, at most 4 of them: "Basic", "NTLM".
std::vector<std::string> asked_schemes(const std::vector<std::string>& challenges) {
  std::vector<std::string> schemes;
  for (const std::string& value : challenges) {
    // Challenges may share one value, separated by commas; their parameters
    // (realm="...") are separated by commas too, and hold "=".
    for (std::size_t at = 0; at <= value.size() && schemes.size() < 4;) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      std::string_view piece = trim(std::string_view(value).substr(at, comma - at));
      const std::string_view token = piece.substr(0, piece.find_first_of(" \t"));
      const bool is_token = !token.empty() && token.size() <= 32 && token.find('=') == std::string_view::npos &&
                            std::all_of(token.begin(), token.end(), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                            });
      const auto same = [&](const std::string& s) { return iequals(s, token); };
      if (is_token && std::none_of(schemes.begin(), schemes.end(), same)) {
        schemes.emplace_back(token);
      }
      at = comma + 1;
    }
  }
  return schemes;
}

// The words for a 407 from `proxy`. Only Basic is offered: the release
// build's libcurl has no NTLM (it needs DES, and a login scheme that locks
// accounts on repeated failure is best not tried blind), so a proxy that asks
// for another scheme only is told apart, by name.
std::string credentials_refused(const ProxyUrl& proxy, const std::vector<std::string>& schemes) {
  std::string what = proxy.user ? "the proxy refused the credentials (407 Proxy Authentication Required)"
                                : fmt::format("the proxy asks for a user name and password, which {} does not give "
                                              "(407 Proxy Authentication Required)", proxy.variable);
  const auto is_basic = [](const std::string& s) { return iequals(s, "Basic"); };
  const bool basic = std::any_of(schemes.begin(), schemes.end(), is_basic);
  if (!schemes.empty() && !basic) {
    std::string names;
    for (const std::string& scheme : schemes) names += (names.empty() ? "" : " or ") + scheme;
    what += fmt::format(": it asks for {} authentication only, and fendrelupload offers Basic only", names);
  }
  return fmt::format("{}: {}", proxy.named(), what);
}

bool is_tls_failure(CURLcode result) {
  return result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION ||
         result == CURLE_SSL_CERTPROBLEM || result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CIPHER ||
         result == CURLE_SSL_ISSUER_ERROR || result == CURLE_SSL_CRL_BADFILE ||
         result == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// `text` with the proxy's password shown as REDACTED. The HTTP client is
// never given the password in a URL, so its texts should never hold it: this
// is the second lock. Very short passwords are left alone, as they would
// mangle ordinary words.
std::string without_proxy_password(std::string text, const std::optional<ProxyUrl>& proxy) {
  if (!proxy || !proxy->password || proxy->password->size() < 4) return text;
  constexpr std::string_view kShown = "REDACTED";
  for (std::size_t at = 0; (at = text.find(*proxy->password, at)) != std::string::npos; at += kShown.size()) {
    text.replace(at, proxy->password->size(), kShown);
  }
  return text;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : stall_limit_(options.stall_limit) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CaLocations ca = find_ca_locations();
    ca_file_ = std::move(ca.file);
    ca_dir_ = std::move(ca.dir);

    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    driver_ = std::thread([this] { drive(); });
  }

  ~CurlTransport() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    driver_.join();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

  std::optional<std::string> route_of(const Url& url) const override {
    Expected<ProxyRoute> route = proxy_settings().route_for(url);
    return route ? route->describe() : route.error().text();
  }

  Expected<Response> round_trip(const Request& request) override {
    // The request's own URL, for failure texts (sanitized when shown).
    Url shown = request.url;
    shown.fragment.reset();
    const std::string shown_url = write_url(shown);

    // Redirects are followed here rather than by libcurl, which would follow
    // them to any host and scheme, turn a PUT into a GET on a 303, and send
    // the SAS and the block along. Only a redirect to the request's own
    // scheme, host and port is followed, with the same method, headers and
    // body whatever its status; any other one is the final response.
    Url target = request.url;
    for (long redirects = 0;; ++redirects) {
      target.fragment.reset();
      // User information is never sent: libcurl would turn it into Basic
      // authentication, which the service does not use, and a password must
      // not leave the machine.
      target.userinfo.reset();
      Transfer t;
      t.request = &request;
      t.url_text = write_url(target);
      Expected<Response> outcome = exchange(t, shown_url);
      if (!outcome) return outcome;

      char* location = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
      if (!is_redirect(outcome->status) || location == nullptr) return outcome;
      Expected<Url> next = parse_url(location);
      if (!next || !same_origin(*next, target)) return outcome;
      if (redirects == kMaxRedirects) {
        return fail(transport_error(request.method, shown_url,
                                    fmt::format("stopped after {} redirects", kMaxRedirects)));
      }
      target = std::move(*next);
    }
  }

 private:
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[static_cast<std::size_t>(data) % kLockSlots].unlock();
  }

  // Runs one exchange and reads its outcome.
  Expected<Response> exchange(Transfer& t, const std::string& shown_url) {
    const Request& request = *t.request;
    // A proxy URL that does not parse fails before anything is sent, and
    // another try would not mend it. Once a proxy has refused the
    // credentials, no other tunnel asks it again: each would be one more
    // failed login for the user's account.
    Expected<ProxyRoute> route = proxy_settings().route_for(request.url);
    if (!route) {
      return fail(transport_error(request.method, shown_url, route.error().text(), TransportError::Retry::kNever));
    }
    t.proxy = std::move(route->proxy);
    if (t.proxy && credentials_refused_.load(std::memory_order_acquire)) {
      return fail(transport_error(request.method, shown_url, credentials_refused(*t.proxy, {}),
                                  TransportError::Retry::kNever));
    }
    // Until the proxy has taken the credentials once, requests through it
    // go one at a time: a wrong password then costs one failed login, not
    // one per block in flight.
    std::unique_lock first_login(proxy_login_, std::defer_lock);
    if (t.proxy && t.proxy->user && !login_accepted_.load(std::memory_order_acquire)) {
      first_login.lock();
      if (credentials_refused_.load(std::memory_order_acquire)) {
        return fail(transport_error(request.method, shown_url, credentials_refused(*t.proxy, {}),
                                    TransportError::Retry::kNever));
      }
    }
    Expected<Response> outcome = exchange_through(t, shown_url);
    if (first_login.owns_lock() && t.easy != nullptr) {
      long connect_code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      const bool answered = connect_code == 200 || (request.url.scheme == "http" && outcome.has_value());
      if (answered) login_accepted_.store(true, std::memory_order_release);
    }
    return outcome;
  }

  // The exchange itself, once its proxy is known.
  Expected<Response> exchange_through(Transfer& t, const std::string& shown_url) {
    const Request& request = *t.request;
    if (!prepare(t)) return fail(transport_error(request.method, shown_url, "cannot set up the HTTP client"));

    std::uint64_t subscription = 0;
    if (request.cancel != nullptr) {
      subscription = request.cancel->subscribe([this, &t] {
        t.cancelled.store(true, std::memory_order_release);
        curl_multi_wakeup(multi_);
      });
    }
    {
      std::unique_lock lock(mutex_);
      pending_.push_back(&t);
      curl_multi_wakeup(multi_);
      t.finished.wait(lock, [&] { return t.done; });
    }
    if (request.cancel != nullptr) request.cancel->unsubscribe(subscription);

    if (t.abort_cause) return fail(transport_error(request.method, shown_url, *t.abort_cause));
    if (t.callback_failure != nullptr) return fail(transport_error(request.method, shown_url, t.callback_failure));
    if (t.result == CURLE_SEND_ERROR && t.head_bytes == 0 && !t.unread_answer.empty()) {
      Transfer answer;
      answer.request = t.request;
      answer.asked_for_gzip = t.asked_for_gzip;
      if (read_unread_answer(t.unread_answer, answer)) return finish_response(answer);
    }
    if (t.result != CURLE_OK && !t.body_cut) {
      std::string cause = t.error_buffer[0] != '\0' ? std::string(t.error_buffer.data())
                                                    : std::string(curl_easy_strerror(t.result));
      cause = without_proxy_password(scrub_cause(std::move(cause), request.url), t.proxy);
      if (t.proxy && !t.head_complete) {
        if (auto at_proxy = proxy_failure(t, cause)) {
          return fail(transport_error(request.method, shown_url, at_proxy->first, at_proxy->second));
        }
      }
      // Once a whole head has arrived, what fails is the reading of its
      // body: that read error is the failure itself, with no request frame
      // around it (it is still retried like a transport failure). The
      // exception is a refusal that came while the body was still being
      // sent: a server that refuses a block answers early and then closes,
      // and the answer, not the broken sending, is what the user needs. A
      // success that came before the whole body was sent is not believed:
      // the sending failed, so the try did.
      if (!t.head_complete) return fail(transport_error(request.method, shown_url, std::move(cause)));
      if (!(t.answered_early && t.result == CURLE_SEND_ERROR)) return fail(Error::message(std::move(cause)));
      if (t.head_status < 300) return fail(transport_error(request.method, shown_url, std::move(cause)));
    }
    Response response = finish_response(t);
    // An http request through an HTTP proxy goes in absolute form, without a
    // tunnel: the proxy's 407 then comes as the response.
    if (t.proxy && response.status == 407 && request.url.scheme == "http" &&
        (t.proxy->scheme == "http" || t.proxy->scheme == "https")) {
      if (t.proxy->user) credentials_refused_.store(true, std::memory_order_release);
      return fail(transport_error(request.method, shown_url,
                                  credentials_refused(*t.proxy, asked_schemes(t.proxy_challenges)),
                                  TransportError::Retry::kNever));
    }
    return response;
  }

  // What the proxy of `t` said, when the failure happened there: the cause
  // and whether another try may help. `libcurl_text` is libcurl's own
  // (scrubbed) account of the failure.
  std::optional<std::pair<std::string, TransportError::Retry>> proxy_failure(Transfer& t,
                                                                             const std::string& libcurl_text) {
    const ProxyUrl& proxy = *t.proxy;
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    using Retry = TransportError::Retry;
    if (connect_code == 407) {
      if (proxy.user) credentials_refused_.store(true, std::memory_order_release);
      return std::pair(credentials_refused(proxy, asked_schemes(t.proxy_challenges)), Retry::kNever);
    }
    std::string what;
    if (connect_code >= 300) {
      const std::string_view reason = reason_phrase(connect_code);
      const std::string status =
          reason.empty() ? std::to_string(connect_code) : fmt::format("{} {}", connect_code, reason);
      what = fmt::format("the proxy {} the tunnel to {}:{} ({})", connect_code >= 500 ? "could not open" : "refused",
                         t.request->url.host, effective_port(t.request->url), status);
    } else if (t.result == CURLE_COULDNT_RESOLVE_PROXY) {
      what = "could not resolve the proxy's host";
    } else if (t.result == CURLE_COULDNT_CONNECT) {
      what = fmt::format("could not connect to the proxy ({})", libcurl_text);
    } else if (proxy.scheme == "https" && connect_code == 0 && is_tls_failure(t.result)) {
      long verify = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verify);
      const bool untrusted = t.result == CURLE_PEER_FAILED_VERIFICATION || verify != 0;
      what = fmt::format("{} ({})",
                         untrusted ? "the proxy's certificate is not trusted" : "the TLS connection to the proxy failed",
                         libcurl_text);
    } else if (t.result == CURLE_PROXY) {
      what = fmt::format("the proxy failed ({})", libcurl_text);
    } else {
      return std::nullopt;
    }
    return std::pair(fmt::format("{}: {}", proxy.named(), what), Retry::kWorthIt);
  }

  // The response of an ended transfer.
  static Response finish_response(Transfer& t) {
    const Request& request = *t.request;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    if (t.response.status_text.empty()) t.response.status_text = fmt::format("{} {}", code, reason_phrase(code));
    const bool decoded = t.asked_for_gzip && iequals(t.response.headers.get("Content-Encoding").value_or(""), "gzip");
    if (decoded) {
      // libcurl has already undone the compression; the length and coding
      // headers no longer describe the body.
      t.response.headers.remove("Content-Encoding");
      t.response.headers.remove("Content-Length");
    }
    t.response.body_left_out = t.body_dropped;
    if (t.body_cut) {
      // The connection was closed early: with the body sent as is, its
      // declared length still tells how much was left out.
      curl_off_t declared = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      const std::uint64_t kept = t.response.body.size();
      if (!decoded && declared >= 0 && static_cast<std::uint64_t>(declared) >= kept + t.body_dropped) {
        t.response.body_left_out = static_cast<std::uint64_t>(declared) - kept;
      } else {
        t.response.body_left_out_is_lower_bound = true;
      }
    }
    t.response.method = request.method;
    t.response.url = request.url;
    return std::move(t.response);
  }

  // Reads `bytes`, the beginning of an HTTP/1 answer that libcurl left
  // unread, into `answer` with libcurl's own parser (chunks, gzip, lengths),
  // served to it from a loopback listener. True for a refusal (status 300 or
  // more) whose head is whole; its body may be cut short, which is then
  // counted as left out. A success is not taken from an answer that came
  // before the body was sent.
  static bool read_unread_answer(const std::string& bytes, Transfer& answer) {
    if (!bytes.starts_with("HTTP/1.")) return false;
    UnreadAnswerFeed feed;
    feed.bytes = &bytes;
    feed.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_size = sizeof address;
    const bool listening =
        feed.listener >= 0 && ::bind(feed.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(feed.listener, 1) == 0 &&
        ::getsockname(feed.listener, reinterpret_cast<sockaddr*>(&address), &address_size) == 0;
    answer.easy = listening ? curl_easy_init() : nullptr;
    if (answer.easy != nullptr) {
      const std::string url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));
      CURL* e = answer.easy;
      bool ok = true;
      auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
      set(CURLOPT_URL, url.c_str());
      set(CURLOPT_PROTOCOLS_STR, "http");
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "");
      set(CURLOPT_NOSIGNAL, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
      set(CURLOPT_TIMEOUT_MS, 10'000L);  // the bytes are all there; this only bounds a surprise
      set(CURLOPT_ERRORBUFFER, answer.error_buffer.data());
      set(CURLOPT_PREREQFUNCTION, &feed_unread_answer);
      set(CURLOPT_PREREQDATA, static_cast<void*>(&feed));
      if (answer.asked_for_gzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
      set(CURLOPT_WRITEFUNCTION, &write_body);
      set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
      set(CURLOPT_HEADERFUNCTION, &write_header);
      set(CURLOPT_HEADERDATA, static_cast<void*>(&answer));
      answer.result = ok ? curl_easy_perform(e) : CURLE_FAILED_INIT;
    }
    if (feed.served >= 0) ::close(feed.served);
    if (feed.listener >= 0) ::close(feed.listener);
    if (answer.easy == nullptr || answer.callback_failure != nullptr || !answer.head_complete ||
        answer.head_status < 300) {
      return false;
    }
    if (answer.result != CURLE_OK) answer.body_cut = true;
    return true;
  }

  bool prepare(Transfer& t) {
    const Request& request = *t.request;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    CURL* e = t.easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

    set(CURLOPT_URL, t.url_text.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The request line carries the built path byte for byte: "." and ".."
    // segments are names like any other in a blob path.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    // libcurl's connect limit also covers the TLS handshake, which may take
    // up to the stall limit while it moves: libcurl's is set beyond both, and
    // the connect limit proper is the driver's (connect_overdue).
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs + static_cast<long>(stall_limit_.count()) + 5'000L);
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl's own default is the bundle path of the distribution that built
    // it; where that file is missing, loading it would fail the handshake
    // even with a usable directory. With nothing found, its defaults stay.
    if (ca_file_ || ca_dir_) {
      set(CURLOPT_CAINFO, ca_file_ ? ca_file_->c_str() : static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, ca_dir_ ? ca_dir_->c_str() : static_cast<const char*>(nullptr));
    }
    // Only some TLS back ends offer this hook; without it the connect limit
    // still bounds the handshake, so its absence is no reason to fail.
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &note_handshake_start) == CURLE_OK) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    }
    // TLS 1.3 suites in the order that prefers AES-128-GCM, the cheapest of
    // the three where AES instructions exist (the block bodies are most of
    // the run's CPU time); the set is the library's default. Best effort: a
    // TLS back end without the option keeps its own order.
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Suites);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
    set(CURLOPT_MAXAGE_CONN, kIdleConnectionMaxAge);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // For an answer left unread behind a failed send: libcurl's texts say
    // when a send failed, and the closing of its connection is where a plain
    // one is read. The texts go nowhere else.
    t.close_reader = &close_reader_;
    set(CURLOPT_DEBUGFUNCTION, &note_debug_text);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&t));
    set(CURLOPT_VERBOSE, 1L);
    set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&close_reader_));
    // Every socket libcurl opens, for what its kernel says of the link.
    set(CURLOPT_SOCKOPTFUNCTION, &CurlTransport::note_socket);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));

    // The proxy is always set explicitly, "" for none, and the no-proxy list
    // to "": proxy_for() has already applied NO_PROXY (libcurl's own matching
    // ignores ports), and libcurl must not read the environment on its own.
    // The address goes without user information, the credentials in options
    // of their own: libcurl's texts quote the proxy URL it was given, and
    // they must never carry the password. libcurl copies the strings.
    const std::string proxy = t.proxy ? t.proxy->address() : std::string();
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    if (t.proxy) {
      set(CURLOPT_HTTPPROXYTUNNEL, 0L);  // a tunnel for https only; http goes in absolute form
      set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      set(CURLOPT_PROXYUSERNAME, t.proxy->user ? t.proxy->user->c_str() : static_cast<const char*>(nullptr));
      set(CURLOPT_PROXYPASSWORD, t.proxy->password ? t.proxy->password->c_str() : static_cast<const char*>(nullptr));
      // An https proxy is verified like a storage host: the release build's
      // libcurl has no CA path of its own.
      set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      if (ca_file_ || ca_dir_) {
        set(CURLOPT_PROXY_CAINFO, ca_file_ ? ca_file_->c_str() : static_cast<const char*>(nullptr));
        set(CURLOPT_PROXY_CAPATH, ca_dir_ ? ca_dir_->c_str() : static_cast<const char*>(nullptr));
      }
    }

    // A request that names its own Accept-Encoding reads the body as sent.
    if (!request.headers.contains("Accept-Encoding")) {
      set(CURLOPT_ACCEPT_ENCODING, "gzip");
      t.asked_for_gzip = true;
    }

    // Headers: the request's own, except Content-Length, which libcurl writes
    // from the body's size. Empty "Expect:" and "Accept:" keep libcurl from
    // adding its defaults.
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (next == nullptr) ok = false; else t.header_list = next;
    };
    for (const auto& field : request.headers.fields()) {
      if (iequals(field.name, "Content-Length")) continue;
      for (const auto& value : field.values) {
        // "Name;" is libcurl's spelling of a header with an empty value.
        append(value.empty() ? field.name + ";" : field.name + ": " + value);
      }
    }
    const bool sends_body = request.method == "PUT" || !request.body.empty();
    if (!request.headers.contains("Expect")) append("Expect:");
    if (!request.headers.contains("Accept")) append("Accept:");
    // A body goes as libcurl's "post fields" (see below), for which libcurl
    // would add a form Content-Type of its own.
    if (sends_body && !request.headers.contains("Content-Type")) append("Content-Type:");
    set(CURLOPT_HTTPHEADER, t.header_list);

    if (sends_body) {
      // The body is handed over as memory, not through a read callback:
      // libcurl then needs no rewinding to send it again, and the release
      // build's libcurl sends it from where it is (a block's bytes go from
      // their buffer to the connection without a copy). The method is set
      // explicitly, so libcurl's POST is never what goes out. Small bodies go
      // out in the same write as the head.
      static constexpr char kNoBody[] = "";
      set(CURLOPT_POSTFIELDS, request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data()));
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body.size() > 64 * 1024) set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    set(CURLOPT_WRITEFUNCTION, &write_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &write_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    return ok;
  }

  // Driver thread: ends `t` (already removed from the multi handle).
  void complete(Transfer* t, CURLcode result, std::optional<std::string> abort_cause) {
    std::lock_guard lock(mutex_);
    t->result = result;
    t->abort_cause = std::move(abort_cause);
    t->done = true;
    t->finished.notify_one();
  }

  void finish_active(Transfer* t, CURLcode result, std::optional<std::string> abort_cause) {
    if (abort_cause) reset_connection(t);
    curl_multi_remove_handle(multi_, t->easy);
    if (close_reader_ == t) close_reader_ = nullptr;
    active_.erase(std::find(active_.begin(), active_.end(), t));
    complete(t, result, std::move(abort_cause));
  }

  // libcurl's socket option callback, for every socket it opens (driver
  // thread): kept in sockets_, where connection_socket finds it.
  static int note_socket(void* user, curl_socket_t socket, curlsocktype) {
    auto* self = static_cast<CurlTransport*>(user);
    std::vector<curl_socket_t>& sockets = self->sockets_;
    // Closed ones go (libcurl closes them in its own time); the list stays
    // within the open descriptors.
    std::erase_if(sockets, [socket](curl_socket_t s) {
      int type = 0;
      socklen_t size = sizeof type;
      return s == socket || ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &size) != 0;
    });
    try {
      sockets.push_back(socket);
    } catch (...) {
      // Unknown to the driver, the connection is judged by libcurl's counters alone.
    }
    return CURL_SOCKOPT_OK;
  }

  // The socket of `t`'s connection, or CURL_SOCKET_BAD while there is none
  // yet: the one libcurl opened whose two ends are those libcurl reports for
  // the transfer, which it knows once the TCP connection is up, also on a
  // reused one (CURLINFO_ACTIVESOCKET tells only after the transfer). Behind
  // a proxy it is the connection to the proxy.
  curl_socket_t connection_socket(const Transfer* t) const {
    long local_port = 0, peer_port = 0;
    char* peer_ip = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &local_port);
    curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_PORT, &peer_port);
    curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &peer_ip);
    if (local_port <= 0 || peer_port <= 0 || peer_ip == nullptr) return CURL_SOCKET_BAD;
    auto matches = [&](curl_socket_t s) {
      sockaddr_storage local{}, peer{};
      socklen_t local_size = sizeof local, peer_size = sizeof peer;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != peer.ss_family) {
        return false;
      }
      std::array<char, INET6_ADDRSTRLEN> ip{};
      long local_at = 0, peer_at = 0;
      if (peer.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        local_at = ntohs(l.sin_port);
        peer_at = ntohs(p.sin_port);
        ::inet_ntop(AF_INET, &p.sin_addr, ip.data(), ip.size());
      } else if (peer.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        local_at = ntohs(l.sin6_port);
        peer_at = ntohs(p.sin6_port);
        ::inet_ntop(AF_INET6, &p.sin6_addr, ip.data(), ip.size());
      } else {
        return false;
      }
      return local_at == local_port && peer_at == peer_port && std::strcmp(ip.data(), peer_ip) == 0;
    };
    if (t->socket != CURL_SOCKET_BAD && matches(t->socket)) return t->socket;
    for (curl_socket_t s : sockets_) {
      if (matches(s)) return s;
    }
    return CURL_SOCKET_BAD;
  }

  // True when the peer of `t`'s connection took or sent bytes since the last
  // look. A connection first seen only gives the counters to compare with.
  // On an HTTP/2 connection, what moves for one stream counts for all: the
  // limits here are about the link.
  bool link_moved(Transfer* t) const {
    const curl_socket_t socket = connection_socket(t);
    if (socket == CURL_SOCKET_BAD) return false;
    const LinkCounters counters = read_link_counters(socket);
    const bool moved = socket == t->socket && link_progressed(t->seen_link, counters);
    t->socket = socket;
    t->seen_link = counters;
    return moved;
  }

  // When a try is given up (a time limit, a cancellation), its connection is
  // reset as libcurl closes it: the kernel then drops what it still queues,
  // where a plain close would leave it draining for minutes in FIN-WAIT-1,
  // competing on a slow link with the retry's own connection. A connection
  // that other transfers still use is left alone.
  void reset_connection(Transfer* t) const {
    const curl_socket_t socket = connection_socket(t);
    if (socket == CURL_SOCKET_BAD) return;
    for (const Transfer* other : active_) {
      if (other != t && connection_socket(other) == socket) return;
    }
    const linger abort_on_close{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    // A multiplexed connection would otherwise be kept for reuse.
    curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
  }

  // True once nothing moved for the stall limit. The clock starts when the
  // request begins to go out (the connection and its handshake have their
  // own limits). Movement is the peer taking bytes (the kernel's count of
  // acknowledged bytes grows, or its unsent queue shrinks) or any byte
  // arriving, head bytes included. Bytes handed to the kernel alone are not
  // enough: on a slow link a whole block sits in the send buffer for minutes
  // while the peer takes it at a few KiB/s, and that link is moving.
  bool stalled(Transfer* t, Clock::time_point now) const {
    curl_off_t sent = 0, received = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (!t->exchanging) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer == 0 && sent == 0 && received == 0 && t->head_bytes == 0) return false;
      t->exchanging = true;
      t->last_movement = now;
      link_moved(t);  // the counters to compare with from here on
    }
    const bool link = link_moved(t);
    if (link || sent != t->seen_sent || received != t->seen_received || t->head_bytes != t->seen_head_bytes) {
      t->seen_sent = sent;
      t->seen_received = received;
      t->seen_head_bytes = t->head_bytes;
      t->last_movement = now;
    }
    return now - t->last_movement >= stall_limit_;
  }

  // True once the TLS handshake begun last has stopped moving: no byte of it
  // arrived and none was acknowledged for kTlsHandshakeStillLimit, or it has
  // run for the stall limit in all.
  bool handshake_overdue(Transfer* t, Clock::time_point now) const {
    if (!t->handshake_started) return false;
    curl_off_t app_connected = 0;
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &app_connected);
    if (app_connected != t->app_connect_at_start) return false;
    if (link_moved(t)) t->handshake_movement = now;
    return now - t->handshake_movement >= kTlsHandshakeStillLimit || now - *t->handshake_started >= stall_limit_;
  }

  // True once the connection is not up within the connect limit: name
  // resolution, the TCP connection and a proxy's tunnel, up to the TLS
  // handshake or, without TLS, the request.
  static bool connect_overdue(const Transfer* t, Clock::time_point now) {
    return !t->handshake_started && !t->exchanging && now - t->added_at >= std::chrono::milliseconds(kConnectTimeoutMs);
  }

  // libcurl's words for its own connect limit.
  static std::string connect_timeout_text(const Transfer* t) {
    curl_off_t resolved = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
    return fmt::format("{} timed out after {} milliseconds", resolved == 0 ? "Resolving" : "Connection",
                       kConnectTimeoutMs);
  }

  void drive() {
    for (;;) {
      std::vector<Transfer*> incoming;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(pending_);
        if (stopping_ && incoming.empty() && active_.empty()) break;
      }
      for (Transfer* t : incoming) {
        if (t->cancelled.load(std::memory_order_acquire)) {
          complete(t, CURLE_OK, "context canceled");
          continue;
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          complete(t, CURLE_OK, "cannot start the request");
          continue;
        }
        t->added_at = Clock::now();
        active_.push_back(t);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* user = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
        finish_active(static_cast<Transfer*>(user), msg->data.result, std::nullopt);
      }

      const Clock::time_point now = Clock::now();
      for (Transfer* t : std::vector<Transfer*>(active_)) {
        if (t->cancelled.load(std::memory_order_acquire)) {
          finish_active(t, CURLE_OK, "context canceled");
        } else if (handshake_overdue(t, now)) {
          finish_active(t, CURLE_OK, "TLS handshake timeout");
        } else if (stalled(t, now)) {
          finish_active(t, CURLE_OK, "connection stalled: nothing sent or received for " + seconds_text(stall_limit_));
        } else if (connect_overdue(t, now)) {
          finish_active(t, CURLE_OK, connect_timeout_text(t));
        }
      }

      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 60'000 : kDriverTickMs, nullptr);
    }
  }

  static constexpr std::size_t kLockSlots = 8;

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> share_locks_;
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_dir_;
  // Set once a proxy refused the credentials, or took them (see exchange).
  std::atomic<bool> credentials_refused_{false};
  std::atomic<bool> login_accepted_{false};
  std::mutex proxy_login_;

  std::mutex mutex_;
  std::vector<Transfer*> pending_;
  bool stopping_ = false;
  std::vector<Transfer*> active_;  // driver thread only
  Transfer* close_reader_ = nullptr;  // driver thread only: see close_socket
  std::vector<curl_socket_t> sockets_;  // driver thread only: see note_socket
  const std::chrono::milliseconds stall_limit_;
  std::thread driver_;
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport(TransportOptions options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace fendrel::http
