// The file's operations and how their failures read.
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "common/os_error.h"
#include "temp_dir.h"

namespace fendrel {
namespace {

// Reads until the file reports an error. The end of the file arrives as an error too, so `error`
// is set whenever this returns, and the caller tells the two apart with is_eof(). The 7-byte
// buffer forces several reads: 16 bytes come as 7, 7 and 2 when each read fills what it can.
std::string read_all(File& file, std::optional<Error>& error) {
  std::string out;
  std::array<std::byte, 7> buf{};
  for (;;) {
    ReadResult r = file.read(buf);
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    out.append(reinterpret_cast<const char*>(buf.data()), r.count);
    if (r.error) {
      error = r.error;
      return out;
    }
  }
}

TEST(FileTest, OpenFailuresNameOperationAndPath) {
  test::TempDir dir;
  dir.file("plain");
  // A link that points to itself, so resolving it can never end.
  dir.symlink("loop", "loop");
  struct Case {
    std::string path;
    std::string text;
  };
  // The expected texts use raw strings, so their backslashes are literal characters. In the title
  // case, `\ab` is the escape `\a` for byte 0x07 followed by the letter b.
  const Case cases[] = {
      {dir.at("missing"), "open " + dir.at("missing") + ": no such file or directory"},
      {dir.at("plain/x"), "open " + dir.at("plain/x") + ": not a directory"},
      {dir.at("loop"), "open " + dir.at("loop") + ": too many levels of symbolic links"},
      // A name cannot steer the terminal or disguise itself: controls,
      // invisible and bidirectional characters and line feeds as escapes.
      {dir.at("a\x1b]0;title\x07"
              "b\x1b[2Jc\rd"),
       "open " + dir.at(R"(a\x1b]0;title\ab\x1b[2Jc\rd)") + ": no such file or directory"},
      {dir.at("x\xE2\x80\xAEgpj.exe\xE2\x80\x8B\xE2\x81\xA6"),
       "open " + dir.at(R"(x\u202egpj.exe\u200b\u2066)") + ": no such file or directory"},
      {dir.at("x\ny"), "open " + dir.at(R"(x\ny)") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Expected<File> file = File::open(c.path);
    ASSERT_FALSE(file.has_value()) << c.path;
    EXPECT_EQ(file.error().text(), c.text);
    // Stops the test on null, since the next line dereferences the result.
    ASSERT_NE(file.error().find<OsError>(), nullptr);
    EXPECT_EQ(file.error().find<OsError>()->op(), "open");
  }
}

TEST(FileTest, ReadsToEndThenSeeksBack) {
  test::TempDir dir;
  dir.file("data", "0123456789abcdef");
  Expected<File> file = File::open(dir.at("data"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->stat()->size, 16);
  std::optional<Error> end;
  EXPECT_EQ(read_all(*file, end), "0123456789abcdef");
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_eof());
  // Counted from the end: 16 - 4 = 12, which leaves "cdef" to read. Both seeks start from a file
  // that has already reported its end, so they also show that this state does not stick.
  EXPECT_EQ(file->seek(-4, Whence::kEnd).value(), 12);
  EXPECT_EQ(read_all(*file, end), "cdef");
  EXPECT_EQ(file->seek(0, Whence::kStart).value(), 0);
  EXPECT_EQ(read_all(*file, end), "0123456789abcdef");
}

TEST(FileTest, DirectoryOpensButDoesNotRead) {
  test::TempDir dir;
  // Opening a directory for reading succeeds on Linux; the refusal comes only with the first read.
  Expected<File> file = File::open(dir.path());
  ASSERT_TRUE(file.has_value());
  std::optional<Error> error;
  EXPECT_EQ(read_all(*file, error), "");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "read " + dir.path() + ": is a directory");
}

// A named pipe without a writer must neither hang the open nor the read.
TEST(FileTest, FifoWithoutWriterReadsEmptyAndCannotSeek) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  // A blocking open for reading would wait here until some process opened the pipe for writing.
  // With no writer, a read returns zero bytes, which is the same as the end of a file.
  Expected<File> file = File::open(dir.at("fifo"));
  ASSERT_TRUE(file.has_value());
  std::optional<Error> end;
  EXPECT_EQ(read_all(*file, end), "");
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_eof());
  Expected<std::int64_t> at = file->seek(0, Whence::kStart);
  ASSERT_FALSE(at.has_value());
  // The text for ESPIPE, which lseek gives for a pipe.
  EXPECT_EQ(at.error().text(), "seek " + dir.at("fifo") + ": illegal seek");
}

TEST(FileTest, ClosedHandleFails) {
  test::TempDir dir;
  dir.file("data");
  Expected<File> file = File::open(dir.at("data"));
  ASSERT_TRUE(file.has_value());
  file->close();
  Expected<FileStatus> status = file->stat();
  ASSERT_FALSE(status.has_value());
  // The path is still in the message, so the File keeps it after close().
  EXPECT_EQ(status.error().text(), "stat " + dir.at("data") + ": bad file descriptor");
}

}  // namespace
}  // namespace fendrel
