/*
 * Wraps one POSIX descriptor whose ownership moves with the File, -1 marking an object that holds
 * none. Opening, status, reads and seeks turn a failed system call into an error built from errno
 * and the path. Reads and seeks share the descriptor's offset, so a seek decides where the next
 * read starts.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.h"

namespace fendrel {

FileKind file_kind(unsigned mode) {
  // The mask drops the permission bits, so a mode of octal 0100644 compares equal to S_IFREG.
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::kRegular;
    case S_IFDIR: return FileKind::kDirectory;
    case S_IFCHR: return FileKind::kCharacterDevice;
    case S_IFBLK: return FileKind::kBlockDevice;
    case S_IFIFO: return FileKind::kNamedPipe;
    case S_IFSOCK: return FileKind::kSocket;
    default: return FileKind::kOther;
  }
}

std::string_view kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular: return "a regular file";
    case FileKind::kDirectory: return "a directory";
    case FileKind::kCharacterDevice: return "a character device";
    case FileKind::kBlockDevice: return "a block device";
    case FileKind::kNamedPipe: return "a named pipe";
    case FileKind::kSocket: return "a socket";
    case FileKind::kOther: break;
  }
  return "neither a file nor a directory";
}

Expected<FileKind> path_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
  return file_kind(st.st_mode);
}

Expected<File> File::open(std::string path) {
  // O_NONBLOCK keeps a named pipe without a writer from hanging the open; it
  // is cleared at once so that reads block as usual.
  int fd;
  // A signal can interrupt the open before it yields a descriptor; only that failure is retried.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", std::move(path), errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, std::move(path));
}

// The source is left at -1, so its destructor does not close the descriptor now owned here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Self-assignment would otherwise close the descriptor and leave the object without one.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

Expected<FileStatus> File::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error("stat", path_, errno));
  return FileStatus{.size = static_cast<std::int64_t>(st.st_size),
                    .mtime = st.st_mtim,
                    .regular = S_ISREG(st.st_mode),
                    .kind = file_kind(st.st_mode)};
}

ReadResult File::read(std::span<std::byte> buf) {
  // read(2) can return 0 for a zero-length buffer, which the code below would report as end of
  // file.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {.count = static_cast<std::size_t>(n), .error = std::nullopt};
    if (n == 0) return {.count = 0, .error = Error::eof()};
    if (errno == EINTR) continue;
    return {.count = 0, .error = os_error("read", path_, errno)};
  }
}

Expected<std::int64_t> File::seek(std::int64_t offset, Whence whence) {
  int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (at < 0) return fail(os_error("seek", path_, errno));
  return static_cast<std::int64_t>(at);
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing; otherwise it could close a
    // descriptor number the process has since reused.
    fd_ = -1;
  }
}

}  // namespace fendrel
