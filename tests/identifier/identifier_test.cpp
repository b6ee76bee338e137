/*
 * Checks the file identifier: ten base32 characters of a SHA-256 over the size, the modification
 * time in the local zone and the content, or only the content's two ends once a file is large.
 * Each test spells out that hashed input as a string and lets reference_id turn it into the
 * expected value. The fixture supplies a temporary directory, files with a chosen modification
 * time, and a fresh handle for each identification. Since local time is part of the input, tests
 * that compare with a fixed time text set TZ first. The closing test covers blob_name, which needs
 * no files.
 */
#include "identifier/identifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/os_error.h"

namespace fendrel {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// 2024-05-17T12:03:09Z
constexpr std::time_t kWorkedExampleTime = 1715947389;

// The identifier of a whole identifier input, computed independently of the
// program: one-shot digest, base32 taken bit by bit.
std::string reference_id(std::string_view input) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), md, &size, EVP_sha256(), nullptr), 1);
  std::string out;
  // Ten characters of five bits use the first 50 bits of the digest: bytes 0 to 5 and the top two
  // bits of byte 6.
  for (int c = 0; c < 10; ++c) {
    int v = 0;
    for (int b = 0; b < 5; ++b) {
      const int bit = c * 5 + b;
      // Bits are taken from the most significant end. Character 1 covers bits 5 to 9, so it joins
      // the low three bits of byte 0 to the top two of byte 1.
      v = (v << 1) | ((md[bit / 8] >> (7 - bit % 8)) & 1);
    }
    out += "abcdefghijklmnopqrstuvwxyz234567"[v];
  }
  return out;
}

// Sets TZ for the whole process and puts the old value back on leaving the scope, also when a
// failed assertion returns early. tzset has to follow each change, because localtime_r is not
// required to look at TZ itself.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv runs, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty optional means TZ was not set at all; that is restored with unsetenv, since a TZ set to
  // "" is a different state.
  std::optional<std::string> saved_;
};

class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/fendrel-identifier-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used here;
  // failures are recorded with EXPECT and the function carries on.
  std::string write_file(const std::string& name, std::string_view content, std::time_t mtime = kWorkedExampleTime,
                         long nsec = 0) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // write may accept only part of the content, so the rest is offered again; the break keeps a
    // failing write from looping forever.
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Comes after the last write, which would otherwise move the modification time to now.
    set_mtime(path, mtime, nsec);
    return path;
  }

  static void set_mtime(const std::string& path, std::time_t sec, long nsec = 0) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Opens the path anew on each call, so every identification reads from the first byte and sees
  // the current modification time.
  static Expected<std::string> identify(const std::string& path) {
    Expected<File> file = File::open(path);
    if (!file) return fail(file.error());
    return fileIndentifier(*file);
  }

  std::string dir_;
};

// The same size and seed give the same bytes. Each generator word fills eight bytes and the last
// copy is cut to what remains: for size 5, one word of which five bytes are used.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = gen();
    std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return out;
}

struct ZoneCase {
  const char* tz;
  std::string_view content;
  long nsec;
  std::string expected_input;  // the identifier input the program must hash
  std::string expected_id;     // literal, where a worked example fixes it
};

TEST_F(IdentifierTest, HashesSizeLocalTimeAndContent) {
  // POSIX TZ strings count offsets westwards, so "<+02>-2" is two hours ahead of UTC and 12:03:09Z
  // becomes 14:03:09+02:00. The 999'999'999 ns row shows that the fraction is cut off, not rounded
  // up.
  const ZoneCase cases[] = {
      {"UTC", "abc", 0, "3\n2024-05-17T12:03:09Z\nabc", "vsanx6msew"},
      {"UTC", "abc", 999'999'999, "3\n2024-05-17T12:03:09Z\nabc", "vsanx6msew"},
      {"<+02>-2", "abc", 0, "3\n2024-05-17T14:03:09+02:00\nabc", "55ttufnhdq"},
      {"UTC", "", 0, "0\n2024-05-17T12:03:09Z\n", "xpsyhnzglm"},
      {"<-0330>3:30", "abc", 0, "3\n2024-05-17T08:33:09-03:30\nabc", ""},
      {"<+0545>-5:45", "abc", 0, "3\n2024-05-17T17:48:09+05:45\nabc", ""},
      // A zone whose name says nothing of its offset; offset zero is still Z.
      {"XYZ0", "abc", 0, "3\n2024-05-17T12:03:09Z\nabc", "vsanx6msew"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " nsec=" + std::to_string(c.nsec));
    ScopedTimeZone zone(c.tz);
    std::string path = write_file("f", c.content, kWorkedExampleTime, c.nsec);
    Expected<std::string> id = identify(path);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, reference_id(c.expected_input));
    // The literal also guards against a mistake shared by reference_id and the program.
    if (!c.expected_id.empty()) {
      EXPECT_EQ(*id, c.expected_id);
    }
  }
}

// Modification times whose year does not fit the C library's calendar (a
// tmpfs stores them) still give an identifier, from the UTC time.
TEST(IdentifierFarTimeTest, YearsBeyondTheLocalCalendarAreWrittenInUtc) {
  struct FarCase {
    std::time_t mtime;
    const char* time_text;
  };
  const FarCase cases[] = {
      {std::time_t{1} << 62, "146138514283-06-19T07:45:04Z"},
      {-(std::time_t{1} << 62), "-146138510344-07-14T16:14:56Z"},
  };
  // Two hours off UTC, so a time wrongly written in local form would show up against the expected
  // Z texts.
  ScopedTimeZone zone("<+02>-2");
  const std::string path = "/dev/shm/fendrel-identifier-far-" + std::to_string(::getpid());
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.time_text);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm";
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    // The time is read back because a file system may clamp it to its own range and still report
    // success.
    struct stat st {};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.mtime) {
      ::unlink(path.c_str());
      GTEST_SKIP() << "file system cannot store the time";
    }
    Expected<File> file = File::open(path);
    ASSERT_TRUE(file.has_value());
    Expected<std::string> id = fileIndentifier(*file);
    ::unlink(path.c_str());
    // Checked only after the file is unlinked, so a failure here leaves nothing behind in
    // /dev/shm.
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, reference_id(std::string("3\n") + c.time_text + "\nabc"));
  }
}

TEST_F(IdentifierTest, DependsOnModificationSecondNotNameOrFraction) {
  ScopedTimeZone zone("UTC");
  const std::string a = write_file("a", "same content");
  const std::string b = write_file("my report (final).pdf", "same content");
  auto id_a = identify(a), id_b = identify(b);
  ASSERT_TRUE(id_a && id_b);
  EXPECT_EQ(*id_a, *id_b);

  set_mtime(b, kWorkedExampleTime, 500'000'000);
  EXPECT_EQ(identify(b).value(), *id_a);
  set_mtime(b, kWorkedExampleTime + 1);
  EXPECT_NE(identify(b).value(), *id_a);
}

// Sizes around the sampling threshold: which bytes reach the digest.
struct SampleCase {
  std::int64_t size;
  std::int64_t skipped_from;  // content [skipped_from, skipped_to) is left out
  std::int64_t skipped_to;
};

TEST_F(IdentifierTest, SamplesFirstAndLastEightMiBFromSixteenMiBOn) {
  ScopedTimeZone zone("UTC");
  // The gap runs from 8 MiB to size minus 8 MiB: for 19 MiB + 7 it ends at 11 MiB + 7. At exactly
  // 16 MiB the two halves meet and nothing is left out.
  const SampleCase cases[] = {
      {16 * kMiB - 1, 0, 0},
      {16 * kMiB, 0, 0},
      {16 * kMiB + 1, 8 * kMiB, 8 * kMiB + 1},
      {16 * kMiB + 3 * kMiB + 7, 8 * kMiB, 11 * kMiB + 7},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string content = random_bytes(static_cast<std::size_t>(c.size), static_cast<unsigned>(c.size));
    std::string path = write_file("big", content);
    std::string sampled = content;
    sampled.erase(static_cast<std::size_t>(c.skipped_from), static_cast<std::size_t>(c.skipped_to - c.skipped_from));
    Expected<std::string> id = identify(path);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    // The size line holds the full file size, not the length of the sample.
    EXPECT_EQ(*id, reference_id(std::to_string(c.size) + "\n2024-05-17T12:03:09Z\n" + sampled));
  }
}

// Changing one byte, keeping size and modification second.
struct ChangeCase {
  std::int64_t size;
  std::int64_t offset;
  bool changes_id;
};

TEST_F(IdentifierTest, ByteChangesMatterOnlyInsideTheSample) {
  ScopedTimeZone zone("UTC");
  // At 16 MiB + 1 the three offsets are the last byte of the head, the single skipped byte and the
  // first byte of the tail.
  const ChangeCase cases[] = {
      {16 * kMiB - 1, 8 * kMiB, true},     {16 * kMiB, 8 * kMiB, true},
      {16 * kMiB + 1, 8 * kMiB - 1, true}, {16 * kMiB + 1, 8 * kMiB, false},
      {16 * kMiB + 1, 8 * kMiB + 1, true}, {40 * kMiB, 20 * kMiB, false},
      {40 * kMiB, 40 * kMiB - 1, true},    {40 * kMiB, 0, true},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " offset " + std::to_string(c.offset));
    // Sparse file: zeros except for the one byte flipped below.
    const std::string path = dir_ + "/sparse";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    set_mtime(path, kWorkedExampleTime);
    const std::string before = identify(path).value();
    ASSERT_EQ(::pwrite(fd, "x", 1, c.offset), 1);
    ::close(fd);
    // pwrite updates the modification time; without this reset the identifier could change for
    // that reason alone.
    set_mtime(path, kWorkedExampleTime);
    const std::string after = identify(path).value();
    EXPECT_EQ(before != after, c.changes_id);
  }
}

TEST_F(IdentifierTest, LeavesHandleAtStart) {
  // One size that is hashed whole and one that is sampled, as the two read the file differently.
  for (std::int64_t size : {std::int64_t{5}, 16 * kMiB + 1}) {
    SCOPED_TRACE(size);
    std::string content = random_bytes(static_cast<std::size_t>(size), 7);
    Expected<File> file = File::open(write_file("f", content));
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(fileIndentifier(*file).has_value());
    std::byte first{};
    ReadResult got = file->read(std::span(&first, 1));
    ASSERT_EQ(got.count, 1u);
    EXPECT_EQ(static_cast<char>(first), content[0]);
  }
}

TEST_F(IdentifierTest, FileThatEndsBeforeTheHeadSampleFailsWithEof) {
  // The status says 16 MiB or more, but only a few bytes are left to read:
  // what a file that shrank after its status was read looks like.
  const std::string path = dir_ + "/shrunk";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 16 * kMiB), 0);
  ::close(fd);
  Expected<File> file = File::open(path);
  ASSERT_TRUE(file.has_value());
  // Leaves 100 bytes before the end, far short of the 8 MiB head. This works because reading
  // begins at the handle's current position, not at a rewound one.
  ASSERT_TRUE(file->seek(-100, Whence::kEnd).has_value());
  Expected<std::string> id = fileIndentifier(*file);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().is_eof());
  EXPECT_EQ(id.error().text(), "EOF");
}

TEST_F(IdentifierTest, FileErrorsComeBackUnchanged) {
  // A pipe is read to its end and then cannot be put back to the start.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Expected<File> pipe = File::open(fifo);
  ASSERT_TRUE(pipe.has_value());
  // A non-blocking open for writing fails with ENXIO unless a reader already holds the pipe, so
  // the File must be opened first.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  ::close(writer);
  Expected<std::string> id = fileIndentifier(*pipe);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "seek " + fifo + ": illegal seek");
  std::byte rest{};
  // End of file here means the three bytes were consumed before the seek failed.
  EXPECT_TRUE(pipe->read(std::span(&rest, 1)).at_eof()) << "the pipe was not read to its end";

  // A directory can be opened for reading; the failure comes with the first read.
  Expected<File> dir = File::open(dir_);
  ASSERT_TRUE(dir.has_value());
  id = fileIndentifier(*dir);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "read " + dir_ + ": is a directory");
  EXPECT_NE(id.error().find<OsError>(), nullptr);
}

struct BlobNameCase {
  std::string_view path;
  std::string_view expected;
};

TEST(BlobNameTest, IdentifierSlashLastElement) {
  // The expected names match joining identifier and last element and then cleaning the result: "."
  // adds nothing, while ".." cancels the identifier and leaves ".". Backslashes and bytes that are
  // not valid UTF-8 pass through as they are.
  const BlobNameCase cases[] = {
      {"/srv/data/report.pdf", "k3ja7qx2mb/report.pdf"},
      {"/home/u/my report (final).pdf", "k3ja7qx2mb/my report (final).pdf"},
      {"/tmp/Bericht \xc3\xbc\xff.txt", "k3ja7qx2mb/Bericht \xc3\xbc\xff.txt"},
      {"-", "k3ja7qx2mb/-"},
      {"relative/name", "k3ja7qx2mb/name"},
      {"name", "k3ja7qx2mb/name"},
      {"/srv/dir//", "k3ja7qx2mb/dir"},
      {"/srv/.hidden", "k3ja7qx2mb/.hidden"},
      {"/srv/a\\b", "k3ja7qx2mb/a\\b"},
      // Paths the run never passes, cleaned as paths.
      {"", "k3ja7qx2mb"},
      {"/", "k3ja7qx2mb"},
      {"///", "k3ja7qx2mb"},
      {"/srv/.", "k3ja7qx2mb"},
      {"/srv/..", "."},
  };
  for (const BlobNameCase& c : cases) {
    EXPECT_EQ(blob_name("k3ja7qx2mb", c.path), c.expected) << "path " << c.path;
  }
}

}  // namespace
}  // namespace fendrel
