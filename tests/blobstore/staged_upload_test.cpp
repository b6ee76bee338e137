#include "blobstore/staged_upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blobstore/errors.h"
#include "blobstore/pipeline.h"
#include "common/os_error.h"
#include "http/cancellation.h"
#include "http/url.h"

namespace fendrel::blobstore {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The query keys are unsorted and the colons and the slash are unescaped, so a test can tell
// whether the upload sorted and re-encoded the query.
const std::string kBlobUrl =
    "https://acct.blob.core.windows.net/files/k3ja7qx2mb/"
    "my%20file.bin?sv=2020-10-02&se=2027-12-31T23:59:59Z&sig=Ab%2Bc/d%3D";

// The block number carried in bytes 16 to 19 of a block ID, or -1.
long block_number(const std::string& id) {
  std::vector<unsigned char> raw(id.size() + 3);
  // EVP_DecodeBlock returns -1 for bad input and counts padding as decoded bytes: an 88-character
  // ID gives 66, although it carries 64. Anything below 64 is therefore no block ID of the
  // expected size.
  if (EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size())) <
      64) {
    return -1;
  }
  // The number is stored with its high byte first: bytes 0, 0, 1, 2 mean 258.
  return static_cast<long>((std::uint32_t{raw[16]} << 24) | (std::uint32_t{raw[17]} << 16) |
                           (std::uint32_t{raw[18]} << 8) | raw[19]);
}

// One request as the upload handed it to the pipeline.
struct Sent {
  std::string method;
  std::string url;                                          // written out again
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  // Kept to compare addresses, not to read through: the upload reuses its buffers, so the bytes
  // there may already belong to another block. The content is in body.
  const std::byte* body_data = nullptr;
  bool has_cancel = false;
  std::string comp;      // from the query
  std::string block_id;  // Put Block only
  long block = -1;       // Put Block only
  // For a Put Block this includes the request itself; for a block list it is the number of Put
  // Blocks still unanswered.
  int puts_in_flight_at_start = 0;

  bool is_block_list() const { return comp == "blocklist"; }
};

http::Response reply(int status, std::string status_text = "", http::Headers headers = {}, std::string body = "") {
  http::Response r;
  r.status = status;
  // Without a given text the status line is just the number, such as "403".
  r.status_text = status_text.empty() ? std::to_string(status) : std::move(status_text);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Gives the error code both in the header and in the XML body, as the storage service does.
http::Response refusal(const std::string& code) {
  http::Headers h;
  h.set("x-ms-error-code", code);
  h.set("Content-Type", "application/xml");
  return reply(403, "403 Forbidden", h,
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code +
                   "</Code><Message>Refused.\nRequestId:1</Message></Error>");
}

// The text the upload must report for `response` to a Put Block.
std::string converted_text(http::Response response, const std::string& url) {
  // Fills in the method and URL just as ScriptedPipeline::send does, so that this text and the
  // upload's describe the same request. The url must parse, since the result is dereferenced
  // unchecked.
  response.method = "PUT";
  response.url = *http::parse_url(url);
  return convert_operation_error(make_raw_response_error(std::move(response))).text();
}

// An in-process stand-in for the request pipeline: records each request and
// answers it by a script (201 by default). Thread-safe like the real one.
class ScriptedPipeline final : public Pipeline {
 public:
  using Script = std::function<Expected<http::Response>(const Sent&, const http::Request&)>;

  explicit ScriptedPipeline(Script script = nullptr) : script_(std::move(script)) {}

  Expected<http::Response> send(http::Request& request) const override {
    Sent sent;
    sent.method = request.method;
    sent.url = http::write_url(request.url);
    for (const auto& field : request.headers.fields()) {
      std::string name = field.name;
      // The unsigned char parameter matters: tolower is undefined for negative values other than
      // EOF.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      sent.headers[name] = field.values;
    }
    sent.body.assign(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    sent.body_data = request.body.data();
    sent.has_cancel = request.cancel != nullptr;
    for (const auto& pair : http::parse_form_query(request.url.raw_query.value_or(""))) {
      if (pair.key == "comp") sent.comp = pair.value;
      if (pair.key == "blockid") sent.block_id = pair.value;
    }
    // Whatever is not a block list is counted as a Put Block, from here until its script has
    // returned.
    if (!sent.is_block_list()) {
      sent.block = block_number(sent.block_id);
      sent.puts_in_flight_at_start = ++puts_in_flight_;
      // Raises the maximum without a lock. A failed exchange reloads seen: with 3 in flight and
      // seen at 1, another thread storing 2 causes a retry, while one storing 4 ends the loop.
      int seen = max_puts_in_flight_.load();
      while (seen < sent.puts_in_flight_at_start &&
             !max_puts_in_flight_.compare_exchange_weak(seen, sent.puts_in_flight_at_start)) {
      }
    } else {
      sent.puts_in_flight_at_start = puts_in_flight_.load();
    }
    {
      // The lock covers just the append and is released before the script runs. Held any longer, a
      // script that sleeps or waits would keep other requests out, and the concurrency tests could
      // not reach their parallelism.
      std::lock_guard lock(mutex_);
      sent_.push_back(sent);
    }
    Expected<http::Response> result =
        script_ ? script_(sent, request) : Expected<http::Response>(reply(201, "201 Created"));
    // Lowered after the script returns, so a request held up by its script still counts as in
    // flight.
    if (!sent.is_block_list()) --puts_in_flight_;
    // The response carries its request's method and URL, which the error texts compared in the
    // failure tests depend on. An error result has no response to fill in.
    if (result) {
      result->method = request.method;
      result->url = request.url;
    }
    return result;
  }

  std::vector<Sent> sent() const {
    // Returns a copy made under the lock, so callers can walk it while requests are still
    // arriving.
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Sent> put_blocks() const {
    std::vector<Sent> out;
    for (auto& s : sent()) {
      if (!s.is_block_list()) out.push_back(s);
    }
    // Requests arrive in any order under concurrency; sorting by block number lets tests index the
    // result by block. Blocks of equal number, from two uploads, come in no fixed order.
    std::sort(out.begin(), out.end(), [](const Sent& a, const Sent& b) { return a.block < b.block; });
    return out;
  }
  std::vector<Sent> block_lists() const {
    std::vector<Sent> out;
    for (auto& s : sent()) {
      if (s.is_block_list()) out.push_back(s);
    }
    return out;
  }
  int max_puts_in_flight() const { return max_puts_in_flight_.load(); }
  int puts_in_flight() const { return puts_in_flight_.load(); }

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::vector<Sent> sent_;
  mutable std::atomic<int> puts_in_flight_{0};
  mutable std::atomic<int> max_puts_in_flight_{0};
};

// A stream over `data`, giving at most `chunk` bytes per read, failing with
// `failure` once `fail_at` bytes have been read.
class ScriptedReader final : public Reader {
 public:
  explicit ScriptedReader(std::string data, std::size_t chunk = 100'000) : data_(std::move(data)), chunk_(chunk) {}

  // Bytes before offset are still delivered. An offset past the end of the data makes the failure
  // take the place of the end of the stream.
  void fail_at(std::size_t offset, Error failure) {
    fail_at_ = offset;
    failure_ = std::move(failure);
  }

  ReadResult read(std::span<std::byte> buf) override {
    ++reads_;
    std::size_t end = fail_at_ ? std::min(*fail_at_, data_.size()) : data_.size();
    // Checked before the end-of-stream test below, because at the failure point no bytes are left
    // either and the read would otherwise report a normal end.
    if (fail_at_ && pos_ >= end) return ReadResult{0, failure_};
    // Reads are short on purpose of the chunk limit: with the default of 100,000 bytes, filling a
    // 1 MiB block takes 11 reads, so the upload has to go on reading until its buffer is full.
    std::size_t n = std::min({buf.size(), chunk_, end - pos_});
    if (n == 0) return ReadResult{0, Error::eof()};
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return ReadResult{n, std::nullopt};
  }

  std::size_t position() const { return pos_; }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::optional<std::size_t> fail_at_;
  std::optional<Error> failure_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The fixed start value makes the bytes the same on each run, and a shorter pattern is a prefix
  // of a longer one. The multiplication wraps modulo 2^32, and the top byte is used because the
  // low bits of such a generator repeat quickly.
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Lists the IDs in the order given, so callers must pass the blocks sorted by number, as
// put_blocks returns them.
std::string expected_block_list(const std::vector<Sent>& put_blocks) {
  std::string body(kDeclaration);
  body += "<BlockList>";
  for (const auto& s : put_blocks) body += "<Latest>" + s.block_id + "</Latest>";
  return body + "</BlockList>";
}

struct Fixture {
  // Declared before blob because members are initialised in this order and blob is built from the
  // finished pointer.
  std::shared_ptr<ScriptedPipeline> pipeline;
  BlobClient blob;

  explicit Fixture(ScriptedPipeline::Script script = nullptr, std::string url = kBlobUrl)
      : pipeline(std::make_shared<ScriptedPipeline>(std::move(script))), blob(std::move(url), pipeline) {}
};

TEST(StagedUpload, SplitsTheStreamIntoBlocksAndCommitsThemInOrder) {
  struct Case {
    const char* name;
    std::size_t length;
    std::int64_t block_size;
    std::int64_t concurrency;
    std::size_t effective_block;
  };
  // Block sizes below 1 MiB, including zero and negative ones, are raised to 1 MiB: a size of 1000
  // with 1,049,576 bytes gives two blocks, not 1,050. A concurrency of 0 is accepted and must
  // still upload everything.
  const Case cases[] = {
      {"empty", 0, kMiB, 1, kMiB},
      {"one byte", 1, kMiB, 1, kMiB},
      {"exact multiple", 3 * kMiB, kMiB, 1, kMiB},
      {"multiple plus rest", 3 * kMiB + 5, kMiB, 1, kMiB},
      {"block size 0, concurrency 0", 2 * kMiB + 1, 0, 0, kMiB},
      {"block size 1000", kMiB + 1000, 1000, 2, kMiB},
      {"negative block size", kMiB + 1, -5, 1, kMiB},
      {"2 MiB blocks, 4 workers", 9 * kMiB + 3, 2 * kMiB, 4, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Out-of-order completion under concurrency must not disturb the list.
    Fixture f([](const Sent& s, const http::Request&) -> Expected<http::Response> {
      // Blocks 0, 1 and 2 wait 0, 5 and 10 ms, then the cycle repeats, so with several workers
      // block 3 can finish before block 2.
      if (!s.is_block_list()) std::this_thread::sleep_for(std::chrono::milliseconds(5 * ((s.block * 7) % 3)));
      return reply(201, "201 Created");
    });
    const std::string data = pattern(c.length);
    ScriptedReader reader(data);
    auto result = upload_staged_blocks(f.blob, reader, c.block_size, c.concurrency);
    ASSERT_TRUE(result) << result.error().text();

    // Rounds up: 3 MiB + 5 bytes make 4 blocks, an exact 3 MiB makes 3, and an empty stream makes
    // none.
    const std::size_t blocks = (c.length + c.effective_block - 1) / c.effective_block;
    auto puts = f.pipeline->put_blocks();
    ASSERT_EQ(puts.size(), blocks);
    std::string joined;
    for (std::size_t k = 0; k < puts.size(); ++k) {
      EXPECT_EQ(puts[k].block, static_cast<long>(k));
      // Just the last block may be short: for 3 MiB + 5 bytes, block 3 has min(1 MiB, 5) = 5
      // bytes.
      const std::size_t want = std::min(c.effective_block, c.length - k * c.effective_block);
      EXPECT_EQ(puts[k].body.size(), want) << "block " << k;
      EXPECT_EQ(puts[k].headers["content-length"], std::vector<std::string>{std::to_string(want)});
      joined += puts[k].body;
    }
    EXPECT_EQ(joined, data);

    auto lists = f.pipeline->block_lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(f.pipeline->sent().back().comp, "blocklist");  // the last request
    // The list may go out only once all blocks are answered; committing earlier could name a block
    // that the service does not hold yet.
    EXPECT_EQ(lists[0].puts_in_flight_at_start, 0);
    EXPECT_EQ(lists[0].body, expected_block_list(puts));
    // The declaration with its newline takes 39 bytes and the empty BlockList element 23, which
    // makes 62. Each block adds 17 bytes of Latest tags and an 88-character ID, which makes 105.
    EXPECT_EQ(lists[0].body.size(), 62 + 105 * blocks);
    EXPECT_EQ(lists[0].headers["content-length"], std::vector<std::string>{std::to_string(62 + 105 * blocks)});
    EXPECT_EQ(reader.position(), c.length);
  }
}

TEST(StagedUpload, EmptyStreamCommitsAnEmptyList) {
  Fixture f;
  ScriptedReader reader("");
  ASSERT_TRUE(upload_staged_blocks(f.blob, reader, kMiB, 1));
  auto sent = f.pipeline->sent();
  // The commit is still sent although there is no block, and it is the sole request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string(kDeclaration) + "<BlockList></BlockList>");
  EXPECT_EQ(sent[0].body.size(), 62u);
}

TEST(StagedUpload, BlockIdsShareOneStemPerUploadAndDifferBetweenUploads) {
  Fixture f;
  ScriptedReader first(pattern(3 * kMiB));
  ASSERT_TRUE(upload_staged_blocks(f.blob, first, kMiB, 1));
  ScriptedReader second(pattern(1));
  ASSERT_TRUE(upload_staged_blocks(f.blob, second, kMiB, 1));
  auto puts = f.pipeline->put_blocks();  // sorted by number: 0 (second), 0, 1, 2
  ASSERT_EQ(puts.size(), 4u);
  std::set<std::string> stems;
  for (const auto& p : puts) {
    EXPECT_EQ(p.block_id.size(), 88u);
    // Base64 characters carry 6 bits each, so the block number, which ends at byte 20 or bit 160,
    // ends within character 26. From character 27 on there are just zero bits, written as 'A', and
    // the padding.
    EXPECT_EQ(p.block_id.substr(27), std::string(59, 'A') + "==");
    // The first 21 characters cover 126 bits, all of them before the number at byte 16. Character
    // 21 would mix the last stem bits with the first bits of the number.
    stems.insert(p.block_id.substr(0, 21));
  }
  EXPECT_EQ(stems.size(), 2u);
  std::set<std::string> ids;
  for (const auto& p : puts) ids.insert(p.block_id);
  // Two blocks have number 0, one per upload, so they differ through their stems alone.
  EXPECT_EQ(ids.size(), 4u);
}

TEST(StagedUpload, RequestUrlsCarryTheSortedReencodedQuery) {
  Fixture f;
  ScriptedReader reader(pattern(10));
  ASSERT_TRUE(upload_staged_blocks(f.blob, reader, kMiB, 1));
  auto sent = f.pipeline->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::string id = sent[0].block_id;
  std::string escaped;
  // Base64 can contain '+', '/' and '=', which have to be escaped in a query: a bare '+' would be
  // read as a space.
  for (char c : id) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  const std::string base = "https://acct.blob.core.windows.net/files/k3ja7qx2mb/my%20file.bin?";
  // Sorted by key this is se, sig, sv, and both blockid and comp come before them. The escapes
  // already in sig are decoded and written again, not escaped twice.
  const std::string sas = "se=2027-12-31T23%3A59%3A59Z&sig=Ab%2Bc%2Fd%3D&sv=2020-10-02";
  EXPECT_EQ(sent[0].url, base + "blockid=" + escaped + "&comp=block&" + sas);
  EXPECT_EQ(sent[1].url, base + "comp=blocklist&" + sas);
  EXPECT_EQ(escaped.substr(escaped.size() - 6), "%3D%3D");
}

TEST(StagedUpload, OperationKeysReplaceThoseOfTheBlobUrl) {
  Fixture f(nullptr, "http://127.0.0.1:10000/acct/c/id/a?comp=list&blockid=x&restype=container&sig=s");
  ScriptedReader reader(pattern(1));
  ASSERT_TRUE(upload_staged_blocks(f.blob, reader, kMiB, 1));
  auto sent = f.pipeline->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url.substr(0, sent[0].url.find('?')), "http://127.0.0.1:10000/acct/c/id/a");
  EXPECT_NE(sent[0].url.find("&comp=block&restype=container&sig=s"), std::string::npos) << sent[0].url;
  // The URL's own blockid is gone (a random block ID may itself begin with "x").
  EXPECT_EQ(sent[0].url.find("blockid=x&"), std::string::npos) << sent[0].url;
  // A block list sets just comp, so the blockid from the blob's own URL stays, unlike in the Put
  // Block above.
  EXPECT_EQ(sent[1].url, "http://127.0.0.1:10000/acct/c/id/a?blockid=x&comp=blocklist&restype=container&sig=s");
}

TEST(StagedUpload, RequestsCarryExactlyTheirOwnHeaders) {
  Fixture f;
  ScriptedReader reader(pattern(1234));
  ASSERT_TRUE(upload_staged_blocks(f.blob, reader, kMiB, 1));
  auto sent = f.pipeline->sent();
  ASSERT_EQ(sent.size(), 2u);
  using H = std::map<std::string, std::vector<std::string>>;
  // Compares the whole map, so an additional header fails the test as surely as a missing one.
  EXPECT_EQ(sent[0].headers, (H{{"content-length", {"1234"}},
                                {"content-type", {"application/octet-stream"}},
                                {"x-ms-version", {"2020-10-02"}},
                                {"accept", {"application/xml"}}}));
  // One block makes 62 + 105 = 167 bytes.
  EXPECT_EQ(sent[1].headers, (H{{"content-length", {"167"}},
                                {"content-type", {"application/xml"}},
                                {"x-ms-version", {"2020-10-02"}},
                                {"accept", {"application/xml"}}}));
  for (const auto& s : sent) {
    EXPECT_EQ(s.method, "PUT");
    // Without a signal on the request, a failure elsewhere could not abort it while it is in
    // flight.
    EXPECT_TRUE(s.has_cancel);
  }
}

TEST(StagedUpload, InFlightBlocksAndBuffersNeverExceedTheConcurrency) {
  struct Case {
    std::int64_t concurrency;
    int blocks;  // a multiple of the concurrency
  };
  // The number of blocks has to be a multiple of the concurrency; otherwise the last wave would
  // never fill and its requests would wait out the 5 seconds.
  const Case cases[] = {{1, 5}, {2, 8}, {4, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency);
    // A slow service: each Put Block is held until its whole wave of
    // `concurrency` blocks has arrived (or 5 s have passed), so the upload
    // reaches its full parallelism whatever the machine's speed.
    std::mutex mutex;
    std::condition_variable arrived;
    long started = 0;
    Fixture f([&](const Sent& s, const http::Request&) -> Expected<http::Response> {
      if (!s.is_block_list()) {
        std::unique_lock lock(mutex);
        ++started;
        arrived.notify_all();
        // Block 5 at concurrency 4 belongs to the second wave: (5 / 4 + 1) * 4 = 8, so it is held
        // until 8 blocks have started.
        const long wave_end = (s.block / c.concurrency + 1) * c.concurrency;
        // Waiting gives up the mutex, which lets the other requests of the wave enter and be
        // counted. The time limit turns missing parallelism into a failed check instead of a hang.
        arrived.wait_for(lock, 5s, [&] { return started >= wave_end; });
      }
      return reply(201, "201 Created");
    });
    ScriptedReader reader(pattern(static_cast<std::size_t>(c.blocks) * kMiB));
    ASSERT_TRUE(upload_staged_blocks(f.blob, reader, kMiB, c.concurrency));
    auto puts = f.pipeline->put_blocks();
    ASSERT_EQ(puts.size(), static_cast<std::size_t>(c.blocks));
    // Equality checks both sides: the limit is kept and also fully used.
    EXPECT_EQ(f.pipeline->max_puts_in_flight(), c.concurrency);
    std::set<const std::byte*> buffers;
    for (const auto& p : puts) buffers.insert(p.body_data);
    // Distinct addresses stand for distinct buffers, so 12 blocks at concurrency 4 must share 4
    // buffers that are handed back and refilled.
    EXPECT_EQ(buffers.size(), static_cast<std::size_t>(c.concurrency));
  }
}

TEST(StagedUpload, FailedPutBlockIsReportedWithPrefixAndNothingIsCommitted) {
  struct Case {
    const char* name;
    http::Response response;
  };
  // A 201 is not enough for success: a header that Put Block reads must also be well-formed.
  http::Headers odd_date;
  odd_date.set("Date", "yesterday");
  const Case cases[] = {
      {"403", refusal("AuthorizationPermissionMismatch")},
      {"200 instead of 201", reply(200, "200 OK")},
      {"malformed header", reply(201, "201 Created", odd_date)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](const Sent& s, const http::Request&) -> Expected<http::Response> {
      // Block lists keep block at -1, so this matches Put Block requests alone.
      if (s.block == 1) return c.response;
      return reply(201, "201 Created");
    });
    ScriptedReader reader(pattern(5 * kMiB));
    auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
    ASSERT_FALSE(result);
    const std::string text = result.error().text();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // check.
    EXPECT_EQ(text.rfind("write error: ", 0), 0u) << text;
    EXPECT_NE(result.error().find<InternalError>(), nullptr);
    if (c.response.status != 201) {
      // The list is sorted by number, so index 1 is the request that failed. Its URL holds a
      // random block ID and has to be taken from the record.
      EXPECT_EQ(text, "write error: " + converted_text(c.response, f.pipeline->put_blocks()[1].url));
    } else {
      EXPECT_NE(text.find("yesterday"), std::string::npos) << text;
    }
    EXPECT_TRUE(f.pipeline->block_lists().empty());
    // At most one more block is read and queued after the failure is held.
    EXPECT_LE(f.pipeline->put_blocks().size(), 3u);
    EXPECT_LE(reader.position(), 3 * kMiB);
  }
}

TEST(StagedUpload, OnlyTheFirstOfTwoFailuresIsReturned) {
  // Block 1 fails at once, block 0 later; both are answered before the upload
  // can finish, and the one reported first wins.
  Fixture f([](const Sent& s, const http::Request&) -> Expected<http::Response> {
    if (s.block == 0) {
      // With two workers both blocks are in flight, and the delay makes block 1's refusal the
      // first to be reported.
      std::this_thread::sleep_for(150ms);
      return refusal("Later");
    }
    return refusal("First");
  });
  ScriptedReader reader(pattern(2 * kMiB));
  auto result = upload_staged_blocks(f.blob, reader, kMiB, 2);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("ErrorCode=First"), std::string::npos) << result.error().text();
  EXPECT_EQ(result.error().text().find("Later"), std::string::npos);
  // The later failure did happen, yet it must neither replace nor extend the error returned.
  EXPECT_EQ(f.pipeline->put_blocks().size(), 2u);
  EXPECT_TRUE(f.pipeline->block_lists().empty());
}

TEST(StagedUpload, FailureAbortsRequestsInFlightAndReturnsPromptly) {
  std::atomic<int> aborted{0};
  Fixture f([&](const Sent& s, const http::Request& r) -> Expected<http::Response> {
    if (s.block == 1) return refusal("Refused");
    // Everything else hangs until the upload's signal aborts it.
    if (r.cancel->wait_for(20s)) {
      ++aborted;
      return fail(http::CancellationSignal::cancelled_error());
    }
    return reply(201, "201 Created");
  });
  ScriptedReader reader(pattern(6 * kMiB));
  auto start = std::chrono::steady_clock::now();
  auto result = upload_staged_blocks(f.blob, reader, kMiB, 2);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("ErrorCode=Refused"), std::string::npos) << result.error().text();
  EXPECT_LT(elapsed, 5s);
  EXPECT_GE(aborted.load(), 1);
  // Nothing of the upload is still running once it has returned.
  EXPECT_EQ(f.pipeline->puts_in_flight(), 0);
  EXPECT_TRUE(f.pipeline->block_lists().empty());
}

TEST(StagedUpload, FailedBlockListIsReportedWithoutPrefix) {
  struct Case {
    const char* name;
    http::Response response;
  };
  http::Headers odd_date;
  // The date lacks its time. Last-Modified is used because Put Block does not read it, so just the
  // commit can fail over it.
  odd_date.set("Last-Modified", "Wed, 16 Dec 2026");
  const Case cases[] = {
      {"409", refusal("InvalidBlockList")},
      {"200 instead of 201", reply(200, "200 OK")},
      {"malformed header", reply(201, "201 Created", odd_date)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](const Sent& s, const http::Request&) -> Expected<http::Response> {
      if (s.is_block_list()) return c.response;
      return reply(201, "201 Created");
    });
    ScriptedReader reader(pattern(kMiB + 1));
    auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find<InternalError>(), nullptr);
    if (c.response.status != 201) {
      // The text equals the converted error exactly, whereas Put Block failures get "write error:
      // " in front.
      EXPECT_EQ(result.error().text(), converted_text(c.response, f.pipeline->block_lists()[0].url));
    } else {
      EXPECT_NE(result.error().text().find("Last-Modified"), std::string::npos) << result.error().text();
    }
    EXPECT_EQ(result.error().text().find("write error"), std::string::npos);
  }
}

TEST(StagedUpload, CommitResultComesFromTheBlockListResponse) {
  Fixture f([](const Sent& s, const http::Request&) -> Expected<http::Response> {
    http::Headers h;
    if (s.is_block_list()) {
      h.set("ETag", "\"0x8DB\"");
      h.set("Last-Modified", "Wed, 16 Dec 2026 00:56:29 GMT");
      h.set("x-ms-request-server-encrypted", "true");
      h.set("x-ms-version-id", "v1");
    } else {
      // Put Block does not read these, so their form does not matter.
      h.set("ETag", "");
      h.set("Last-Modified", "not a date");
    }
    return reply(201, "201 Created", h);
  });
  ScriptedReader reader(pattern(100));
  auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->etag, "\"0x8DB\"");
  EXPECT_TRUE(result->last_modified.has_value());
  EXPECT_EQ(result->server_encrypted, true);
  EXPECT_EQ(result->version_id, "v1");
  // The response had no x-ms-request-id, so the field stays unset instead of becoming an empty
  // string.
  EXPECT_EQ(result->request_id, std::nullopt);
}

TEST(StagedUpload, ReadFailureEndsTheUploadWithoutCommit) {
  const Error io = os_error("read", "/srv/a.bin", EIO);
  {
    SCOPED_TRACE("read failure alone");
    Fixture f;
    ScriptedReader reader(pattern(3 * kMiB));
    // Fails in the middle of block 1, after block 0 has been read whole.
    reader.fail_at(kMiB + kMiB / 2, io);
    auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "read /srv/a.bin: input/output error");
    // The operating system error stays reachable inside the result, so callers can still examine
    // it by type.
    EXPECT_NE(result.error().find<OsError>(), nullptr);
    EXPECT_TRUE(f.pipeline->block_lists().empty());
    // Block 0 may go out before the reader fails. The count has just a lower bound, so the fate of
    // the partial block is left open.
    EXPECT_GE(f.pipeline->put_blocks().size(), 1u);
  }
  {
    // With one buffer the reader gets it back only after block 0's Put Block
    // has failed, so the failure slot already holds that failure.
    SCOPED_TRACE("read failure after a failed Put Block");
    Fixture f([](const Sent&, const http::Request&) -> Expected<http::Response> { return refusal("Refused"); });
    ScriptedReader reader(pattern(3 * kMiB));
    // The failure lies exactly at the start of block 1, so block 0 is complete and its refusal
    // comes before the read error.
    reader.fail_at(kMiB, io);
    auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
    ASSERT_FALSE(result);
    // The failure recorded first wins, so the read error must not replace the refusal.
    EXPECT_EQ(result.error().text().rfind("write error: ", 0), 0u) << result.error().text();
    EXPECT_EQ(f.pipeline->put_blocks().size(), 1u);
    EXPECT_TRUE(f.pipeline->block_lists().empty());
  }
}

// Answers every request with 201 and keeps only counts, for uploads of
// tens of thousands of blocks.
class CountingPipeline final : public Pipeline {
 public:
  Expected<http::Response> send(http::Request& request) const override {
    // Looks for the text in the raw query instead of parsing it, which keeps tens of thousands of
    // calls cheap.
    const bool block_list = request.url.raw_query.value_or("").find("comp=blocklist") != std::string::npos;
    (block_list ? block_lists_ : put_blocks_)++;
    if (block_list) block_list_size_ = request.body.size();
    http::Response r = reply(201, "201 Created");
    r.method = request.method;
    r.url = request.url;
    return r;
  }
  // Atomic because several workers call send at once, and mutable because send is const.
  mutable std::atomic<long> put_blocks_{0};
  mutable std::atomic<long> block_lists_{0};
  mutable std::atomic<std::size_t> block_list_size_{0};
};

// A stream of `length` bytes whose content nobody looks at: reads fill no
// byte, so that tens of gigabytes pass in moments.
class LengthOnlyReader final : public Reader {
 public:
  // The length must not be negative, because read converts what is left to an unsigned size.
  explicit LengthOnlyReader(std::int64_t length) : left_(length) {}
  ReadResult read(std::span<std::byte> buf) override {
    if (left_ == 0) return ReadResult{0, Error::eof()};
    std::size_t n = std::min(buf.size(), static_cast<std::size_t>(left_));
    left_ -= static_cast<std::int64_t>(n);
    read_ += static_cast<std::int64_t>(n);
    return ReadResult{n, std::nullopt};
  }
  std::int64_t read_bytes() const { return read_; }

 private:
  std::int64_t left_;
  std::int64_t read_ = 0;
};

TEST(StagedUpload, AStreamOfMoreThan50000BlocksFailsAtTheFirstByteOfBlock50001) {
  // This is 52,428,800,000 bytes, more than 32 bits can hold, hence the 64-bit type.
  constexpr std::int64_t kLimit = 50'000 * kMiB;
  struct Case {
    const char* name;
    std::int64_t length;
    std::int64_t concurrency;
    bool commits;
  };
  // The first two rows differ by one byte and pin the limit from both sides. The third, at 100,000
  // blocks with four workers, shows that the upload stops instead of reading to the end.
  const Case cases[] = {
      {"exactly 50,000 blocks", kLimit, 1, true},
      {"one byte more", kLimit + 1, 1, false},
      {"a long stream stops being read", 2 * kLimit, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = std::make_shared<CountingPipeline>();
    BlobClient blob(kBlobUrl, pipeline);
    LengthOnlyReader reader(c.length);
    auto result = upload_staged_blocks(blob, reader, kMiB, c.concurrency);
    if (c.commits) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(pipeline->put_blocks_, 50'000);
      EXPECT_EQ(pipeline->block_lists_, 1);
      // The full list comes to 5,250,062 bytes.
      EXPECT_EQ(pipeline->block_list_size_, 62u + 105u * 50'000u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(),
                "stream longer than 50000 blocks of 1048576 bytes: a block blob holds at most 50000 blocks of at "
                "most 4000 MiB");
      // An upper bound, since blocks still waiting when the overrun is found need not be sent.
      EXPECT_LE(pipeline->put_blocks_, 50'000);
      EXPECT_EQ(pipeline->block_lists_, 0);
      // Block 50,001 was read, and nothing after it.
      EXPECT_GT(reader.read_bytes(), kLimit);
      // The length is not known in advance, so the overrun shows only when a byte of block 50,001
      // arrives; at most that one block's worth is read past the limit.
      EXPECT_LE(reader.read_bytes(), kLimit + kMiB);
    }
  }
}

TEST(StagedUpload, NegativeConcurrencyIsRefusedBeforeAnything) {
  Fixture f;
  ScriptedReader reader(pattern(10));
  auto result = upload_staged_blocks(f.blob, reader, kMiB, -1);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("concurrency"), std::string::npos) << result.error().text();
  // The argument is checked before the stream is touched, so the caller's reader is still at its
  // start. Unlike 0, a negative value is an error.
  EXPECT_EQ(reader.reads(), 0);
  EXPECT_TRUE(f.pipeline->sent().empty());
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator would report an impossible allocation and stop;
// BuffersThatCannotBeAllocatedFailBeforeAnything needs it to fail the
// allocation as the C library does. Options from ASAN_OPTIONS (TSAN_OPTIONS)
// still apply.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_THREAD__)
// Each sanitizer looks for a hook of its own name, so the build type decides which of the two is
// defined.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

TEST(StagedUpload, BuffersThatCannotBeAllocatedFailBeforeAnything) {
  // One buffer larger than any address space, and buffers that each fit but
  // together exhaust it, whatever the kernel's overcommit policy.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The second row asks for 2^20 buffers of 2^40 bytes, 2^60 in total, which still fits a signed
  // 64-bit number, so it is the allocation that fails and not the arithmetic.
  const std::int64_t cases[][2] = {{max, 1}, {std::int64_t{1} << 40, 1 << 20}};
  for (const auto& [block_size, concurrency] : cases) {
    SCOPED_TRACE(block_size);
    Fixture f;
    ScriptedReader reader(pattern(10));
    auto result = upload_staged_blocks(f.blob, reader, block_size, concurrency);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              fmt::format("allocating {} block buffers of {} bytes: out of memory", concurrency, block_size));
    // All buffers are allocated before the first read, so running out of memory consumes nothing
    // from the stream.
    EXPECT_EQ(reader.reads(), 0);
    EXPECT_TRUE(f.pipeline->sent().empty());
  }
}

TEST(StagedUpload, BlobUrlRefusedByRequestCreationFailsBeforeSending) {
  struct Case {
    const char* url;
    std::size_t length;
    const char* prefix;
  };
  // One URL has a scheme that is not accepted and the other has no scheme or host. The prefix
  // depends on which request meets the URL first: Put Block adds it, the block list does not.
  const Case cases[] = {
      {"ftp://h/c/id/a?sig=s", 10, "write error: "},
      {"/c/id/a?sig=s", 10, "write error: "},
      {"ftp://h/c/id/a?sig=s", 0, ""},  // no block: the block list meets it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f(nullptr, c.url);
    ScriptedReader reader(pattern(c.length));
    auto result = upload_staged_blocks(f.blob, reader, kMiB, 1);
    ASSERT_FALSE(result);
    // The expected text comes from make_request itself, so the test checks how the error is passed
    // on and does not fix its wording.
    auto creation = http::make_request("PUT", c.url);
    ASSERT_FALSE(creation);
    EXPECT_EQ(result.error().text(), c.prefix + convert_operation_error(creation.error()).text());
    EXPECT_TRUE(f.pipeline->sent().empty());
  }
}

}  // namespace
}  // namespace fendrel::blobstore
