#include "http/curl/early_answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "http/curl/proxy_failure.h"
#include "http/curl/response_reader.h"

namespace fendrel::http::curl {
namespace {

// How much of an answer that libcurl left unread behind a failed send is read
// (see read_unread_answer): a refusal's head and its short body, with room.
constexpr std::size_t kUnreadAnswerLimit = 64 * 1024;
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

}  // namespace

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

namespace {

// Reads `bytes`, the beginning of an HTTP/1 answer that libcurl left
// unread, into `answer` with libcurl's own parser (chunks, gzip, lengths),
// served to it from a loopback listener. True for a refusal (status 300 or
// more) whose head is whole; its body may be cut short, which is then
// counted as left out. A success is not taken from an answer that came
// before the body was sent.
bool read_unread_answer(const std::string& bytes, Transfer& answer) {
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

}  // namespace

std::optional<Response> unread_refusal(const Transfer& t) {
  if (t.result != CURLE_SEND_ERROR || t.head_bytes != 0 || t.unread_answer.empty()) return std::nullopt;
  Transfer answer;
  answer.request = t.request;
  answer.asked_for_gzip = t.asked_for_gzip;
  if (!read_unread_answer(t.unread_answer, answer)) return std::nullopt;
  return finish_response(answer);
}

}  // namespace fendrel::http::curl
