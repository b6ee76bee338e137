/*
 * Checks how response headers become typed values: first the Base64 and Boolean decoders alone,
 * then whole header sets as the two upload operations read them. The failure tests give the same
 * bad field to check_put_block_headers and read_commit_result, which differ in what they read, so
 * a bad Last-Modified fails just the commit. Messages are checked as well as outcomes, since a
 * failure has to say which header caused it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blobstore/response_headers.h"

namespace fendrel::blobstore {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Takes a string_view so that a caller can pass an explicit length and keep NUL bytes, which a
// plain C string would end at.
std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Four characters carry three bytes: in "+/+/" the values 62, 63, 62, 63 join into the bits of
  // fb ff bf. The 16-byte row gives its length because it contains a NUL byte. Missing or
  // misplaced padding, blanks and a trailing newline are all refused, not skipped.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"1B2M2Y8AsgTpgAmY7PhCfg==", std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16)},
      {"Zg", std::nullopt},  // padding missing
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},  // "=" before the end
      {"Zg==Zm9v", std::nullopt},
      {"-_-_", std::nullopt},  // URL alphabet
      {"Zm9 v", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = decode_base64(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      // Safe to dereference, since the ASSERT above leaves the test when decoding failed.
      EXPECT_EQ(*got, bytes(*c.want)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(ParseBool, KnownFormsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  // Case is not simply folded: "tRUE" fails although "TRUE", "true" and "True" pass. Surrounding
  // blanks are not trimmed either.
  for (const char* bad : {"", "yes", "tRUE", " true", "2", "no"}) {
    auto got = parse_bool(bad);
    ASSERT_FALSE(got) << bad;
    // The message quotes the rejected text, so even the empty value shows up, as a pair of quotes.
    EXPECT_NE(got.error().text().find(std::string("\"") + bad + "\""), std::string::npos);
  }
}

http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (auto [name, value] : fields) h.add(name, value);
  return h;
}

TEST(ReadCommitResult, ReadsEveryFieldAndSkipsEmptyOnes) {
  // The spellings "date" and "X-MS-Request-Server-Encrypted" show that header names are matched
  // without regard to case. The empty encryption scope has to read as absent.
  auto result = read_commit_result(headers({
      {"ETag", "\"0x8DB1234567890AB\""},
      {"Last-Modified", "Wed, 16 Dec 2026 00:56:29 GMT"},
      {"Content-MD5", "Zm9v"},
      {"x-ms-content-crc64", "AAECAwQFBgc="},
      {"x-ms-client-request-id", "client-1"},
      {"x-ms-request-id", "req-1"},
      {"x-ms-version", "2020-10-02"},
      {"x-ms-version-id", "2026-12-16T00:56:29.0000000Z"},
      {"date", "Wed, 16 Dec 2026 00:56:30 GMT"},
      {"X-MS-Request-Server-Encrypted", "true"},
      {"x-ms-encryption-key-sha256", "shaval"},
      {"x-ms-encryption-scope", ""},
  }));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->etag, "\"0x8DB1234567890AB\"");
  EXPECT_EQ(result->last_modified, utc(2026, 12, 16, 0, 56, 29));
  EXPECT_EQ(result->content_md5, bytes("foo"));
  // The length 8 is needed because the expected bytes begin with a NUL.
  EXPECT_EQ(result->content_crc64, bytes(std::string_view("\0\1\2\3\4\5\6\7", 8)));
  EXPECT_EQ(result->client_request_id, "client-1");
  EXPECT_EQ(result->request_id, "req-1");
  EXPECT_EQ(result->version, "2020-10-02");
  EXPECT_EQ(result->version_id, "2026-12-16T00:56:29.0000000Z");
  EXPECT_EQ(result->date, utc(2026, 12, 16, 0, 56, 30));
  EXPECT_EQ(result->server_encrypted, true);
  EXPECT_EQ(result->encryption_key_sha256, "shaval");
  EXPECT_EQ(result->encryption_scope, std::nullopt);

  // An empty date or checksum counts as absent; it must not reach the parsers, where an empty date
  // would be malformed.
  auto empty = read_commit_result(headers({{"Last-Modified", ""}, {"Content-MD5", ""}}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->last_modified, std::nullopt);
  EXPECT_EQ(empty->content_md5, std::nullopt);
}

TEST(ResponseHeaders, MalformedHeadersFailOnlyWhereTheOperationReadsThem) {
  struct Case {
    const char* name;
    const char* value;
    bool put_block_fails;
  };
  // "Zm9" lacks its padding, while "!!!!" has a valid length but characters outside the alphabet,
  // so both ways of failing to decode are covered.
  const Case cases[] = {
      {"Content-MD5", "Zm9", true},          {"x-ms-content-crc64", "!!!!", true},
      {"Date", "yesterday", true},           {"x-ms-request-server-encrypted", "yes", true},
      {"Last-Modified", "yesterday", false},  // Put Block does not read it
  };
  for (const Case& c : cases) {
    auto h = headers({{c.name, c.value}});
    auto block = check_put_block_headers(h);
    EXPECT_EQ(block.has_value(), !c.put_block_fails) << c.name;
    if (!block) {
      EXPECT_NE(block.error().text().find(c.name), std::string::npos) << block.error().text();
    }
    auto list = read_commit_result(h);
    // The commit reads all five of these headers, so it fails in each row, including the one that
    // Put Block accepts.
    ASSERT_FALSE(list) << c.name;
    EXPECT_NE(list.error().text().find(c.name), std::string::npos) << list.error().text();
  }
}

// A header's date must have the exact form, even where a Retry-After date
// may stray from it (tests/http/http_date_test.cpp); the failure names the
// header and quotes the date.
TEST(ResponseHeaders, ADateMustHaveTheExactForm) {
  // The three dates stray in one way each: a one-digit hour, lower-case day and month names, and a
  // numeric offset in place of GMT.
  for (const char* date :
       {"Tue, 15 Nov 1994 8:12:31 GMT", "tue, 15 nov 1994 08:12:31 GMT", "Tue, 15 Nov 1994 09:12:31 +0100"}) {
    auto block = check_put_block_headers(headers({{"Date", date}}));
    ASSERT_FALSE(block) << date;
    EXPECT_EQ(block.error().text(),
              std::string("reading response header Date: \"") + date + "\" is not a date in the RFC 1123 form");
    auto list = read_commit_result(headers({{"Last-Modified", date}}));
    ASSERT_FALSE(list) << date;
    EXPECT_EQ(list.error().text(), std::string("reading response header Last-Modified: \"") + date +
                                       "\" is not a date in the RFC 1123 form");
  }
}

}  // namespace
}  // namespace fendrel::blobstore
