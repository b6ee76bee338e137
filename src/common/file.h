// The one file of a run: opened read-only once, examined, read, repositioned.
// Every failure is an OsError naming the operation and the path as given.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/reader.h"

namespace fendrel {

// What a path names, as its status says.
enum class FileKind { kRegular, kDirectory, kCharacterDevice, kBlockDevice, kNamedPipe, kSocket, kOther };

// The kind of an `st_mode` of stat(2).
FileKind file_kind(unsigned mode);

// How a message names the kind: "a regular file", "a directory", "a
// character device", "a block device", "a named pipe", "a socket", "neither
// a file nor a directory".
std::string_view kind_name(FileKind kind);

// The kind of what `path` names, following symbolic links. Error: "stat
// PATH: ..." when its status cannot be read.
Expected<FileKind> path_kind(const std::string& path);

struct FileStatus {
  std::int64_t size = 0;
  // Modification time, seconds and nanoseconds since the epoch.
  std::timespec mtime{};
  // A regular file, not a pipe, device, socket or directory. Files of /proc
  // are regular with a size of 0.
  bool regular = false;
  FileKind kind = FileKind::kOther;
};

enum class Whence { kStart, kCurrent, kEnd };

class File final : public Reader {
 public:
  // Opens `path` for reading only. A named pipe without a writer is opened
  // without blocking and then reads as empty. Error: "open PATH: ...".
  static Expected<File> open(std::string path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Status of the open handle, following nothing (it is already open).
  // Error: "stat PATH: ...".
  Expected<FileStatus> stat() const;

  // Reads into `buf`, retrying on EINTR. At the end: 0 bytes and EOF.
  // Error: "read PATH: ...".
  ReadResult read(std::span<std::byte> buf) override;

  // Repositions and returns the new offset. Error: "seek PATH: ...".
  Expected<std::int64_t> seek(std::int64_t offset, Whence whence);

  // Closes the handle, ignoring the result. Further calls fail with EBADF.
  void close();

  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace fendrel
