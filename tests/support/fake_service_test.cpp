// The fake blob service itself, driven by libcurl: what the fault tests of
// the uploader rely on.
#include "fake_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

namespace fendrel::test {
namespace {

// One finished transfer. `code` says whether libcurl completed it, `status` what the server
// answered; with no response at all `status` is 0, so a cut connection shows only in `code`.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Takes both headers and body, which libcurl may hand over in several pieces. Returning a count
// other than the one offered would make libcurl abort the transfer with a write error.
size_t append(char* p, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(p, size * n);
  return size * n;
}

// Runs one PUT on a fresh handle, so no connection is reused between calls. A `timeout_ms` of 0
// sets no limit: the call then lasts until the server answers or closes.
Result put(const std::string& url, const std::string& body, const std::string& ca_file = {}, long timeout_ms = 0,
           bool chunked = false, bool http2 = false) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  Result r;
  // A header name with nothing after the colon removes that header, so the body is sent at once
  // instead of waiting for a 100 Continue.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl keeps this pointer without copying, so `body` must stay alive until curl_easy_perform
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // Without a size libcurl measures the body with strlen, so a chunked body must not contain a
  // zero byte.
  if (!chunked) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return r;
}

// Standard base64 block IDs carrying the counter in bytes 16..19, as the
// uploader makes them.
std::string block_id_for(std::uint32_t n) {
  // 64 bytes make 21 groups of three and one byte over, hence 88 characters ending in "==". The
  // counter is stored high byte first: n = 1 sets only raw[19], and the group at i = 18 (bytes 0,
  // 1, 0) becomes "AAEA".
  std::string raw(64, '\0');
  raw[16] = static_cast<char>(n >> 24);
  raw[17] = static_cast<char>(n >> 16);
  raw[18] = static_cast<char>(n >> 8);
  raw[19] = static_cast<char>(n);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    // The cast comes before the shift because a byte of 0x80 or more in a signed char would
    // otherwise fill the upper bits of `v`.
    std::uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string escaped(const std::string& id) {
  // Base64 can hold '+', '/' and '=', which must not stand bare in a query value; "==" becomes
  // "%3D%3D". The text is copied before libcurl's buffer is freed.
  char* e = curl_easy_escape(nullptr, id.c_str(), static_cast<int>(id.size()));
  std::string s = e;
  curl_free(e);
  return s;
}

std::string block_list_body(const std::vector<std::string>& ids) {
  // The IDs go in unescaped, as base64 has no character that XML reserves. Their order here is the
  // order of the committed content.
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlockList>";
  for (const auto& id : ids) b += "<Latest>" + id + "</Latest>";
  return b + "</BlockList>";
}

enum class Wire { kPlain, kTls, kHttp2 };

class FakeServiceDefault : public ::testing::TestWithParam<Wire> {};

TEST_P(FakeServiceDefault, StagesAndCommitsBlocksInListOrder) {
  // HTTP/2 runs over TLS here, so that case needs the certificates too.
  const bool tls = GetParam() != Wire::kPlain;
  const bool http2 = GetParam() == Wire::kHttp2;
  // Declared before the service, so it is destroyed after it.
  std::optional<TestCertificates> certs;
  FakeServiceOptions options;
  if (tls) {
    certs.emplace();
    options.cert_file = certs->cert_file();
    options.key_file = certs->key_file();
  }
  options.http2 = http2;
  FakeService fake(options);
  const std::string ca = tls ? certs->ca_file() : std::string();
  const std::string blob = fake.url("c/dir/a%20b") + "?sv=1&sig=secret";
  const std::string id0 = block_id_for(0), id1 = block_id_for(1);
  // Hides the free function of the same name, hence the qualified call inside. The lower-casing
  // covers header values as well, which is why the error code below is matched as
  // "invalidblocklist".
  const auto put = [&](const std::string& url, const std::string& body) {
    Result r = fendrel::test::put(url, body, ca, 0, false, http2);
    // Header names are in lower case over HTTP/2.
    for (char& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return r;
  };

  // Blocks arrive out of order; the list decides the order.
  Result r1 = put(blob + "&comp=block&blockid=" + escaped(id1), "world");
  Result r0 = put(blob + "&comp=block&blockid=" + escaped(id0), "hello ");
  ASSERT_EQ(r0.code, CURLE_OK) << curl_easy_strerror(r0.code);
  EXPECT_EQ(r0.status, 201);
  EXPECT_EQ(r1.status, 201);
  EXPECT_NE(r0.headers.find("x-ms-request-server-encrypted: true"), std::string::npos);

  // Block 7 was never staged, so the whole list is refused and no blob appears, although block 0
  // is present.
  Result bad = put(blob + "&comp=blocklist", block_list_body({id0, block_id_for(7)}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.headers.find("x-ms-error-code: invalidblocklist"), std::string::npos);
  EXPECT_FALSE(fake.blob("/c/dir/a%20b"));

  Result commit = put(blob + "&comp=blocklist", block_list_body({id0, id1}));
  EXPECT_EQ(commit.status, 201);
  EXPECT_NE(commit.headers.find("last-modified: "), std::string::npos);
  EXPECT_EQ(fake.blob("/c/dir/a%20b"), "hello world");
  auto list = fake.block_list("/c/dir/a%20b");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, id0);
  EXPECT_EQ((*list)[1].size, 5);
  EXPECT_EQ((*list)[1].sha256, sha256_hex("world"));

  auto reqs = fake.requests();
  // Arrival order is block 1, block 0, the refused list, the accepted list, so index 0 holds block
  // number 1 and index 3 the good commit.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(block_number(reqs[0]), 1u);
  EXPECT_EQ(block_id(reqs[1]), id0);
  EXPECT_EQ(reqs[1].body, "hello ");
  EXPECT_EQ(reqs[1].query_keys(), (std::vector<std::string>{"sv", "sig", "comp", "blockid"}));
  EXPECT_TRUE(is_put_block_list(reqs[3]));
  EXPECT_EQ(reqs[3].header("content-length"), std::to_string(reqs[3].body_size));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.http2, http2);
    EXPECT_TRUE(r.body_complete);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wires, FakeServiceDefault, ::testing::Values(Wire::kPlain, Wire::kTls, Wire::kHttp2), [](const auto& param_info) {
      return std::string(param_info.param == Wire::kPlain ? "Plain" : param_info.param == Wire::kTls ? "Tls" : "Http2");
    });

TEST(FakeServiceScript, ActionsOverrideTheDefault) {
  FakeService fake;
  // An empty result leaves the request to the default behaviour, so the second try of /busy is
  // staged normally with 201.
  fake.set_script([](const RecordedRequest& r) -> std::optional<Action> {
    if (r.path == "/busy" && r.attempt == 1)
      return Action::reply_with(service_error(503, "Server Busy", "ServerBusy", "busy"));
    if (r.path == "/drop") return Action::drop_mid_body(3);
    if (r.path == "/hang") return Action::never_answer();
    return std::nullopt;
  });
  const std::string id = escaped(block_id_for(0));

  Result busy = put(fake.url("busy?comp=block&blockid=" + id), "abc");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("<Code>ServerBusy</Code>"), std::string::npos);
  EXPECT_EQ(put(fake.url("busy?comp=block&blockid=" + id), "abc").status, 201);

  // Far more than the three bytes read before the drop, so the body cannot be complete by then.
  Result dropped = put(fake.url("drop?comp=block&blockid=" + id), std::string(100000, 'x'));
  EXPECT_NE(dropped.code, CURLE_OK);

  // No answer ever comes for this path; the 300 ms limit is what ends the call.
  Result hung = put(fake.url("hang?comp=block&blockid=" + id), "abc", {}, 300);
  EXPECT_EQ(hung.code, CURLE_OPERATION_TIMEDOUT);

  Result chunked = put(fake.url("c?comp=block&blockid=" + id), "abc", {}, 0, true);
  EXPECT_EQ(chunked.status, 411);

  auto reqs = fake.requests();
  // Dropped, unanswered and refused requests are recorded too: two for /busy, then one each for
  // /drop, /hang and /c.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].attempt, 2);
  EXPECT_FALSE(reqs[2].body_complete);
  EXPECT_LE(reqs[2].body_size, 3);
  EXPECT_TRUE(reqs[4].chunked);
}

TEST(FakeServiceScript, StopsWhileRequestsAreHeld) {
  auto fake = std::make_unique<FakeService>();
  fake->set_script([](const RecordedRequest&) { return std::optional<Action>(Action::never_answer()); });
  // The URL is copied into the thread, which therefore never touches `fake` while it is being
  // destroyed.
  std::thread client([url = fake->url("x")] { put(url, "abc"); });
  while (fake->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fake.reset();  // must not hang, and the client must get its connection closed
  // The client set no timeout, so this join returns only once the service has closed the
  // connection.
  client.join();
}

TEST(FakeServiceScript, CountsRequestsInFlight) {
  FakeService fake;
  // Holding each answer for 200 ms makes the three requests overlap, provided the threads start
  // within that time.
  fake.set_script(
      [](const RecordedRequest&) { return std::optional<Action>(Action::delayed(std::chrono::milliseconds(200))); });
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&fake, i] {
      put(fake.url("c?comp=block&blockid=" + escaped(block_id_for(static_cast<std::uint32_t>(i)))), "x");
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(fake.max_in_flight(), 3);
  // Each put() has its own handle, hence one connection per client.
  EXPECT_EQ(fake.connections(), 3);
}

}  // namespace
}  // namespace fendrel::test
