#include "identifier/identifier.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/path.h"

namespace fendrel {
namespace {

// Files of this size or more are sampled: the first and the last
// kSampleLength bytes. At exactly the threshold the two halves meet.
constexpr std::int64_t kSampleThreshold = 16 * 1024 * 1024;
constexpr std::int64_t kSampleLength = 8 * 1024 * 1024;
constexpr std::size_t kIdentifierLength = 10;
// Content is streamed through the digest in pieces of this size.
constexpr std::size_t kChunkSize = 512 * 1024;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // SHA-256 from the built-in default provider cannot fail short of running
    // out of memory; there is no sensible way on from there. (No host OpenSSL
    // configuration can take that provider away: main() starts OpenSSL
    // without one, see http/tls_library.h.)
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) std::abort();
  }
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::vector<unsigned char> finish() {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) std::abort();
    digest.resize(size);
    return digest;
  }

 private:
  MdCtx ctx_;
};

// Years are written with at least four digits and a leading minus below
// year 0, so every representable time has a text.
std::string year_text(std::int64_t year) {
  if (year < 0) return fmt::format("-{:04}", -year);
  return fmt::format("{:04}", year);
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days). Only used when the C library cannot represent the year.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// `seconds` since the epoch as RFC 3339 text in the process's local zone:
// "Z" for a zero offset, else "+hh:mm" / "-hh:mm" (seconds of an offset are
// dropped).
std::string local_time_text(std::time_t seconds) {
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) {
    // The year does not fit the C library's tm (hundreds of millions of years
    // away): write the UTC time instead of failing the upload over it.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
      rest += 86400;
      days -= 1;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text(year), month, day, rest / 3600, rest / 60 % 60,
                       rest % 60);
  }
  std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(std::int64_t{tm.tm_year} + 1900),
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    text += 'Z';
  } else {
    text += offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    text += fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
  }
  return text;
}

// Feeds `file` from its position into `digest` until the end of the file,
// or, with a `limit`, exactly `limit` bytes ("EOF" if the file ends first).
Status copy_into(File& file, Sha256& digest, std::vector<std::byte>& buffer, std::int64_t limit = -1) {
  std::int64_t left = limit;
  while (limit < 0 || left > 0) {
    std::span<std::byte> piece(buffer);
    if (limit >= 0 && left < static_cast<std::int64_t>(piece.size()))
      piece = piece.first(static_cast<std::size_t>(left));
    ReadResult got = file.read(piece);
    digest.update(piece.data(), got.count);
    left -= static_cast<std::int64_t>(got.count);
    if (got.error) {
      if (got.at_eof() && limit < 0) return {};
      return fail(*got.error);
    }
  }
  return {};
}

// The 50 leading bits of `digest` as ten lower-case RFC 4648 base32 letters.
std::string base32_prefix(const std::vector<unsigned char>& digest) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve(kIdentifierLength);
  std::uint64_t bits = 0;
  int have = 0;
  std::size_t next = 0;
  while (out.size() < kIdentifierLength) {
    if (have < 5) {
      bits = (bits << 8) | digest[next++];
      have += 8;
    }
    out += kAlphabet[(bits >> (have - 5)) & 0x1f];
    have -= 5;
  }
  return out;
}

}  // namespace

Expected<std::string> fileIndentifier(File& file) {
  Expected<FileStatus> status = file.stat();
  if (!status) return fail(status.error());

  Sha256 digest;
  digest.update(fmt::format("{}\n{}\n", status->size, local_time_text(status->mtime.tv_sec)));

  std::vector<std::byte> buffer(kChunkSize);
  if (status->size >= kSampleThreshold) {
    if (Status s = copy_into(file, digest, buffer, kSampleLength); !s) return fail(s.error());
    if (auto at = file.seek(-kSampleLength, Whence::kEnd); !at) return fail(at.error());
  }
  if (Status s = copy_into(file, digest, buffer); !s) return fail(s.error());
  if (auto at = file.seek(0, Whence::kStart); !at) return fail(at.error());

  return base32_prefix(digest.finish());
}

std::string blob_name(std::string_view identifier, std::string_view path) {
  std::string joined(identifier);
  joined += '/';
  joined += base_name(path);
  return clean_path(joined);
}

}  // namespace fendrel
