// The fake blob service's HTTP/2 side: one connection on which the client
// took "h2" by ALPN, served with nghttp2 on the connection's own thread
// (blocking TLS reads and writes). Each stream is recorded and scripted like
// an HTTP/1.1 request; an early answer is the reply sent as soon as the
// request head is in (or once `drop_after_bytes` of the body arrived),
// followed by RST_STREAM(NO_ERROR) once the reply's last frame is out, as RFC
// 9113 section 8.1 lets a server end a request whose body it does not want
// (or with the error code the script names, as some servers send).
// Such a stream's body is not read: it gets no more flow-control window.
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "fake_service.h"

namespace fendrel::test {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string hex(const unsigned char* p, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// One request stream, from its HEADERS frame to its close.
struct Stream {
  RecordedRequest rec;
  std::size_t slot = 0;
  std::int64_t content_length = 0;
  bool keep_whole_body = false;
  Action action;
  std::string body;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  bool answered = false;
  bool reset_after_reply = false;
  // The reply's body and how much of it nghttp2 has taken.
  std::string out;
  std::size_t out_pos = 0;

  Stream() { EVP_DigestInit_ex(hash, EVP_sha256(), nullptr); }
  ~Stream() { EVP_MD_CTX_free(hash); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// The connection's state, reached from nghttp2's callbacks.
struct Http2Connection {
  FakeService* service = nullptr;
  SSL* ssl = nullptr;
  int index = 0;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  // Set by a callback that could not go on; the connection is then ended.
  bool broken = false;
  std::string out;  // frames gathered for the next write
};

Stream* stream_of(Http2Connection& c, std::int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

// Frames are gathered and written together once nghttp2 has no more to
// send, as servers do: a reply's HEADERS, DATA and the RST_STREAM after them
// then arrive in one TLS record.
ssize_t gather_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& c = *static_cast<Http2Connection*>(user);
  c.out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

bool write_gathered(Http2Connection& c) {
  std::size_t done = 0;
  while (done < c.out.size()) {
    const int w =
        SSL_write(c.ssl, c.out.data() + done, static_cast<int>(std::min<std::size_t>(c.out.size() - done, 1 << 20)));
    if (w <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  c.out.clear();
  return true;
}

ssize_t read_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto& s = *static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s.out.size() - s.out_pos);
  std::memcpy(buf, s.out.data() + s.out_pos, n);
  s.out_pos += n;
  if (s.out_pos == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<Http2Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto s = std::make_unique<Stream>();
    s->rec.arrived = Clock::now();
    s->rec.connection = c.index;
    s->rec.http2 = true;
    c.streams[frame->hd.stream_id] = std::move(s);
  }
  return 0;
}

int take_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user) {
  auto& c = *static_cast<Http2Connection*>(user);
  Stream* s = stream_of(c, frame->hd.stream_id);
  if (s == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_size);
  std::string v(reinterpret_cast<const char*>(value), value_size);
  if (n == ":method") {
    s->rec.method = std::move(v);
  } else if (n == ":path") {
    s->rec.target = v;
    const auto q = v.find('?');
    s->rec.path = v.substr(0, q);
    if (q != std::string::npos) s->rec.query = v.substr(q + 1);
  } else if (n == ":authority") {
    s->rec.headers.emplace_back("host", std::move(v));
  } else if (!n.starts_with(':')) {
    s->rec.headers.emplace_back(std::string(n), std::move(v));
  }
  return 0;
}

// Sends `r` on the stream: its head, then its body.
bool submit_reply(Http2Connection& c, std::int32_t id, Stream& s, const Reply& r) {
  s.answered = true;
  s.out = r.body + std::string(static_cast<std::size_t>(std::max<std::int64_t>(r.filler_bytes, 0)), 'x');
  std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(r.status)}};
  for (const auto& [name, value] : r.headers) {
    std::string n = lower(name);
    // Connection-specific fields have no place in HTTP/2.
    if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "content-length") continue;
    fields.emplace_back(std::move(n), value);
  }
  fields.emplace_back("content-length", std::to_string(s.out.size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                             n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &read_reply_body;
  return nghttp2_submit_response(c.session, id, nva.data(), nva.size(), &provider) == 0;
}

}  // namespace

// Stream events that need the service's records and script.
struct Http2Events {
  static void finish_body(Http2Connection& c, Stream& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, s.hash);
    EVP_DigestFinal_ex(copy, md, &size);
    EVP_MD_CTX_free(copy);
    s.rec.body_sha256 = hex(md, size);
    s.rec.body_complete = s.rec.body_size == s.content_length;
    FakeService& f = *c.service;
    std::lock_guard lock(f.mu_);
    auto& r = f.requests_[s.slot];
    r.body_size = s.rec.body_size;
    r.body_complete = s.rec.body_complete;
    r.body_sha256 = s.rec.body_sha256;
    if (r.body_size <= RecordedRequest::kKeptBodyLimit)
      r.body = s.body.substr(0, static_cast<std::size_t>(r.body_size));
  }

  static void mark_completed(Http2Connection& c, Stream& s) {
    FakeService& f = *c.service;
    std::lock_guard lock(f.mu_);
    --f.in_flight_;
    f.requests_[s.slot].completed = Clock::now();
  }

  static void answer_early(Http2Connection& c, std::int32_t id, Stream& s) {
    s.reset_after_reply = true;
    mark_completed(c, s);
    if (!submit_reply(c, id, s, s.action.reply.value_or(Reply{500, {}, {}, {}}))) c.broken = true;
  }

  static int take_body_bytes(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t size, void* user) {
    auto& c = *static_cast<Http2Connection*>(user);
    Stream* s = stream_of(c, id);
    if (s == nullptr) {
      nghttp2_session_consume_connection(c.session, size);
      return 0;
    }
    EVP_DigestUpdate(s->hash, data, size);
    if (s->keep_whole_body || s->rec.body_size + static_cast<std::int64_t>(size) <= RecordedRequest::kKeptBodyLimit) {
      s->body.append(reinterpret_cast<const char*>(data), size);
    }
    s->rec.body_size += static_cast<std::int64_t>(size);
    // A stream to be answered early gets no more window: its body is not
    // read, only the connection's share is given back.
    if (s->action.kind == Action::Kind::kAnswerEarlyAndClose) {
      nghttp2_session_consume_connection(c.session, size);
    } else {
      nghttp2_session_consume(c.session, id, size);
    }
    if (s->action.kind == Action::Kind::kAnswerEarlyAndClose && !s->answered && s->action.drop_after_bytes > 0 &&
        s->rec.body_size >= s->action.drop_after_bytes) {
      answer_early(c, id, *s);
    }
    return 0;
  }

  // The request head is in: recorded, and the script asked what to do.
  static void head_received(Http2Connection& c, std::int32_t id, Stream& s) {
    FakeService& f = *c.service;
    if (auto cl = s.rec.header("content-length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), s.content_length);
    }
    s.keep_whole_body = is_put_block_list(s.rec) || (is_put_block(s.rec) && f.options_.store_blocks);
    Script script;
    {
      std::lock_guard lock(f.mu_);
      s.rec.index = static_cast<int>(f.requests_.size());
      s.rec.attempt = ++f.attempts_[s.rec.method + " " + s.rec.target];
      f.requests_.push_back(s.rec);
      s.slot = f.requests_.size() - 1;
      f.max_in_flight_ = std::max(f.max_in_flight_, ++f.in_flight_);
      script = f.script_;
    }
    s.action = script ? script(s.rec).value_or(Action{}) : Action{};
    using Kind = Action::Kind;
    if (s.action.kind == Kind::kAnswerEarlyAndClose && s.action.drop_after_bytes > 0) {
      // answered in take_body_bytes
    } else if (s.action.kind == Kind::kAnswerEarlyAndClose) {
      answer_early(c, id, s);
    } else if (s.action.kind != Kind::kRespond) {
      mark_completed(c, s);
      if (!submit_reply(c, id, s, Reply{501, {}, {}, "this action is not served over HTTP/2"})) c.broken = true;
    }
  }

  // The request body has ended: the answer, unless one was sent already.
  static void body_received(Http2Connection& c, std::int32_t id, Stream& s) {
    finish_body(c, s);
    if (s.answered) return;
    FakeService& f = *c.service;
    if (s.action.delay.count() > 0 && !f.wait_for(s.action.delay)) {
      c.broken = true;
      return;
    }
    Reply reply;
    if (s.action.reply) {
      reply = *s.action.reply;
    } else {
      FakeService::StagedBlock staged{f.options_.store_blocks ? s.body : std::string(), s.rec.body_size,
                                      s.rec.body_sha256};
      reply = f.default_reply(s.rec, s.body, staged);
    }
    mark_completed(c, s);
    if (!submit_reply(c, id, s, reply)) c.broken = true;
  }

  static int frame_received(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Http2Connection*>(user);
    Stream* s = stream_of(c, frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      head_received(c, frame->hd.stream_id, *s);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      body_received(c, frame->hd.stream_id, *s);
    }
    return 0;
  }

  // The reply's last frame is out: an early answer now ends the stream.
  static int frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Http2Connection*>(user);
    Stream* s = stream_of(c, frame->hd.stream_id);
    if (s == nullptr || !s->reset_after_reply || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    s->reset_after_reply = false;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, s->action.stream_reset_code);
    return 0;
  }

  static int stream_closed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& c = *static_cast<Http2Connection*>(user);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    Stream& s = *it->second;
    // A stream that ended before its answer (the client gave up) still
    // records what arrived of its body.
    if (!s.answered) {
      finish_body(c, s);
      mark_completed(c, s);
    } else if (s.action.kind == Action::Kind::kAnswerEarlyAndClose) {
      finish_body(c, s);
    }
    c.streams.erase(it);
    return 0;
  }
};

void FakeService::serve_http2(void* ssl, int connection) {
  Http2Connection c;
  c.service = this;
  c.ssl = static_cast<SSL*>(ssl);
  c.index = connection;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, &gather_bytes);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &take_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Events::take_body_bytes);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Events::frame_received);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Events::frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Events::stream_closed);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&c.session, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);

  std::vector<std::uint8_t> buffer(64 * 1024);
  while (!c.broken && nghttp2_session_send(c.session) == 0 && write_gathered(c) &&
         (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
    const int n = SSL_read(c.ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(c.session, buffer.data(), static_cast<std::size_t>(n)) < 0) break;
  }
  // Streams still open when the connection ends count as completed.
  for (auto& [id, s] : c.streams) {
    if (!s->answered) {
      Http2Events::finish_body(c, *s);
      Http2Events::mark_completed(c, *s);
    }
  }
  c.streams.clear();
  nghttp2_session_del(c.session);
  ERR_clear_error();
}

}  // namespace fendrel::test
