// The answer libcurl leaves unread (early_answer.h): captured on the driver
// thread, read as a response on the caller's.
#include "http/curl/early_answer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "http/curl/proxy_failure.h"
#include "http/curl/response_reader.h"
#include "http/http1_response.h"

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

namespace {

// Reads `bytes`, the beginning of an HTTP/1 answer that libcurl left
// unread, into `answer` through the same writers libcurl's transfers use,
// so that it is bounded and read like any response. True for a refusal
// (status 300 or more) whose head is whole; its body may be cut short,
// which is then counted as left out. A success is not taken from an answer
// that came before the body was sent.
bool read_unread_answer(std::string_view bytes, Transfer& answer, long long& declared_length) {
  if (!bytes.starts_with("HTTP/1.")) return false;
  Http1Reader reader;
  reader.head_line = [&answer](std::string_view line) {
    note_proxy_challenge(&answer, line);
    return write_header(const_cast<char*>(line.data()), 1, line.size(), &answer) == line.size();
  };
  reader.body = [&answer](std::string_view piece) {
    return write_body(const_cast<char*>(piece.data()), 1, piece.size(), &answer) == piece.size();
  };
  reader.decode = answer.asked_for_gzip;
  const Http1Outcome outcome = read_http1_response(bytes, reader);
  if (answer.callback_failure != nullptr || !outcome.head_whole || outcome.status < 300) return false;
  if (!outcome.body_whole) answer.body_cut = true;
  declared_length = outcome.declared_length;
  return true;
}

}  // namespace

std::optional<Response> unread_refusal(Transfer& t) {
  if (t.result != CURLE_SEND_ERROR || t.head_bytes != 0 || t.unread_answer.empty()) return std::nullopt;
  Transfer answer;
  answer.request = t.request;
  answer.proxy = t.proxy;
  answer.asked_for_gzip = t.asked_for_gzip;
  long long declared_length = -1;
  if (!read_unread_answer(t.unread_answer, answer, declared_length)) return std::nullopt;
  t.proxy_challenges = std::move(answer.proxy_challenges);
  return finish_response(answer, answer.head_status, declared_length);
}

}  // namespace fendrel::http::curl
