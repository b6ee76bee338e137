// Every libcurl option of a transfer (transfer_setup.h), set on the caller's thread.
#include "http/curl/transfer_setup.h"

#include <algorithm>
#include <string_view>

#include "common/ascii.h"
#include "http/curl/early_answer.h"
#include "http/curl/response_reader.h"
#include "http/curl/watchdogs.h"

namespace fendrel::http::curl {
namespace {

constexpr long kKeepAliveSeconds = 30;
constexpr long kHappyEyeballsMs = 300;
constexpr long kIdleConnectionMaxAge = 90;
// The libcurl every build links sends a body held in memory from where it
// is (scripts/patches/curl-send-body-in-place.patch), up to one upload
// buffer per write; the buffer itself then holds only request heads and the
// bodies that the patch leaves to libcurl's copy. 128 KiB per write, one
// buffer per transfer in flight, was measured against 64 KiB (libcurl's
// default, clearly slower) and 256 KiB (512 KiB more for about 2% less CPU)
// when every body still went through the copy (bench/RESULTS.md).
constexpr long kLargeUploadBuffer = 128 * 1024;
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

Status set_up_transfer(Transfer& t, const TransferContext& context) {
  const Request& request = *t.request;
  const auto refused = [] { return fail(Error::message("cannot set up the HTTP client")); };
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return refused();
  CURL* e = t.easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

  set(CURLOPT_URL, t.url_text.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  // A transfer given up while its name is being resolved leaves libcurl's
  // resolver thread to end on its own: libcurl would otherwise wait for
  // getaddrinfo() on the driver thread, which a name server that never
  // answers holds for resolv.conf's timeout times its attempts (75 seconds
  // with "timeout:15 attempts:5", minutes at glibc's largest), stretching
  // the connect limit and holding every other transfer meanwhile. The
  // thread frees what it holds when getaddrinfo() returns; the project's
  // libcurl detaches it before that can happen
  // (scripts/patches/curl-resolver-detach-under-lock.patch).
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SHARE, context.share);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The request line carries the built path byte for byte: "." and ".."
  // segments are names like any other in the path.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  // libcurl's connect limit also covers the TLS handshake, which may take
  // up to the stall limit while it moves: libcurl's is set beyond both, and
  // the connect limit proper is the driver's (watchdogs.h).
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs + static_cast<long>(context.stall_limit.count()) + 5'000L);
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The libcurl every build links has no CA bundle, path or fallback of its
  // own (scripts/lib/deps.sh): what was found is what it trusts. With
  // nothing found, nothing is set (an https upload then ends in run.cpp
  // before its first request).
  if (context.ca_file || context.ca_dir) {
    set(CURLOPT_CAINFO, context.ca_file ? context.ca_file->c_str() : static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, context.ca_dir ? context.ca_dir->c_str() : static_cast<const char*>(nullptr));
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
  t.close_reader = context.close_reader;
  set(CURLOPT_DEBUGFUNCTION, &note_debug_text);
  set(CURLOPT_DEBUGDATA, static_cast<void*>(&t));
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(context.close_reader));
  // Every socket libcurl opens, for what its kernel says of the link.
  set(CURLOPT_SOCKOPTFUNCTION, &ConnectionSockets::note_socket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(context.sockets));

  // The proxy is always set explicitly, "" for none, and the no-proxy list
  // to "": ProxySettings::route_for() has already applied NO_PROXY (libcurl's own matching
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
    // An https proxy is verified like the server, against the same CA
    // certificates (libcurl keeps separate options for the proxy's).
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (context.ca_file || context.ca_dir) {
      set(CURLOPT_PROXY_CAINFO, context.ca_file ? context.ca_file->c_str() : static_cast<const char*>(nullptr));
      set(CURLOPT_PROXY_CAPATH, context.ca_dir ? context.ca_dir->c_str() : static_cast<const char*>(nullptr));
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
    if (next == nullptr) ok = false;
    else t.header_list = next;
  };
  for (const auto& field : request.headers.fields()) {
    if (ascii_equal_ignoring_case(field.name, "Content-Length")) continue;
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
    // libcurl then needs no rewinding to send it again, and the libcurl
    // every build links sends it from where it is (a block's bytes go from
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
  if (!ok) return refused();
  return {};
}

}  // namespace fendrel::http::curl
