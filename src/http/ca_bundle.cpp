// Looking for the CA store (ca_bundle.h), on the thread that makes a transport
// or checks the store before the first request.
#include "http/ca_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "common/os_error.h"
#include "common/quote.h"

namespace fendrel::http {
namespace {

// In order of preference; several distributions keep more than one of these.
constexpr std::array<std::string_view, 5> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
};
constexpr std::array<std::string_view, 1> kCertDirs = {
    "/etc/ssl/certs",
};

std::optional<std::string> from_env(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Follows symbolic links: Fedora's bundle file is one.
bool has_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

template <std::size_t N>
std::optional<std::string> first_existing(const std::array<std::string_view, N>& candidates, std::string_view root,
                                          mode_t kind) {
  for (std::string_view candidate : candidates) {
    std::string path = std::string(root) + std::string(candidate);
    if (has_kind(path, kind)) return path;
  }
  return std::nullopt;
}

// A bundle file's first certificate comes after at most some comments; the
// look is bounded, as the file is outside input.
constexpr std::size_t kBundleLookLimit = 256 * 1024;
// The largest SSL_CERT_FILE read: the bundles of the distributions are some
// hundred KiB, and a file many times larger is a mistake, not to be read
// whole by every handshake.
constexpr std::size_t kCertFileLimit = 16 * 1024 * 1024;
// Folders are read up to this many entries for a hashed name.
constexpr int kFolderLookLimit = 100'000;

// Opens `path` for reading if it is a regular file, looking at its status
// first: nothing that could block (a named pipe without a writer, a
// device) is ever opened, and what was opened is checked again.
int open_regular(const std::string& path) {
  if (!has_kind(path, S_IFREG)) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Up to `limit` bytes of the open file `fd`, which it closes.
std::string read_head(int fd, std::size_t limit) {
  std::string head(limit, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Whether `path` is a regular file whose beginning holds a PEM certificate
// ("-----BEGIN CERTIFICATE-----", or its TRUSTED and X509 forms).
bool holds_pem_certificate(const std::string& path) {
  const int fd = open_regular(path);
  if (fd < 0) return false;
  const std::string head = read_head(fd, kBundleLookLimit);
  return head.find("-----BEGIN ") != std::string::npos && head.find("CERTIFICATE-----") != std::string::npos;
}

// How many certificates OpenSSL reads from `pem` the way it loads a CA
// file (every PEM block must read; other text between them is skipped);
// nullopt when a block does not read.
std::optional<std::size_t> pem_certificates(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return std::nullopt;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  std::optional<std::size_t> count;
  if (infos != nullptr) {
    count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) *count += sk_X509_INFO_value(infos, i)->x509 != nullptr;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // What failed is said here; it must not show up in a later TLS error.
  ERR_clear_error();
  return count;
}

// Whether SSL_CERT_FILE's value `path` can serve: a regular file, not too
// large, that OpenSSL reads as PEM certificates. The error says what is
// wrong, and what to do about it.
Status check_cert_file_variable(const std::string& path) {
  const std::string named = "SSL_CERT_FILE " + quote(path);
  const auto mistake = [](std::string what) {
    return fail(Error::message(what + "; set it to a file of PEM certificates or unset it"));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return mistake(fmt::format("{}: {}", named, errno_description(errno)));
  const auto not_a_file = [&](const struct stat& status) {
    return fmt::format("{} is {}, not a file of PEM certificates", named, kind_name(file_kind(status.st_mode)));
  };
  if (!S_ISREG(st.st_mode)) return mistake(not_a_file(st));
  if (st.st_size == 0) return mistake(named + " is empty");
  const std::string too_large = fmt::format("{} is larger than {} MiB, more than any file of CA certificates", named,
                                            kCertFileLimit / (1024 * 1024));
  if (static_cast<std::uint64_t>(st.st_size) > kCertFileLimit) return mistake(too_large);
  // Opened without blocking, and looked at again: what is open may have
  // replaced the file since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return mistake(fmt::format("{}: {}", named, errno_description(errno)));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return mistake(not_a_file(st));
  }
  // The file's own size, and one byte more to see it grew, bounds the read:
  // a buffer of the whole limit would cost every run that much memory.
  const std::size_t look = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kCertFileLimit);
  const std::string pem = read_head(fd, look + 1);
  if (pem.size() > kCertFileLimit) return mistake(too_large);
  const std::optional<std::size_t> count = pem_certificates(pem);
  if (!count) return mistake(named + " holds a PEM block that OpenSSL cannot read");
  if (*count == 0) return mistake(named + " holds no PEM certificate");
  return {};
}

// Whether SSL_CERT_DIR's value `dirs`, a list of folders separated by ":",
// can serve: an entry that exists must be a folder. An entry that does not
// exist is skipped, as OpenSSL does. The error says what is wrong, and what
// to do about it.
Status check_cert_dir_variable(std::string_view dirs) {
  const auto mistake = [](std::string what) {
    return fail(Error::message(what + "; set it to folders of hashed certificates or unset it"));
  };
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string kind(kind_name(file_kind(st.st_mode)));
    if (dir == dirs) {
      return mistake(fmt::format("SSL_CERT_DIR {} is {}, not a folder of hashed certificates", quote(dirs), kind));
    }
    return mistake(fmt::format("SSL_CERT_DIR {} lists {}, which is {}, not a folder of hashed certificates",
                               quote(dirs), quote(dir), kind));
  }
  return {};
}

// OpenSSL's name for a certificate in a hashed folder: eight lower-case hex
// digits, a dot and a number.
bool is_hashed_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 && !hex) return false;
    if (i > 8 && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Whether the folder `path` holds a hashed name that is a regular file (a
// link left behind by a removed certificate is none).
bool holds_hashed_certificate(const std::string& path) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return false;
  for (int seen = 0; seen < kFolderLookLimit; ++seen) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return false;
    if (is_hashed_name(entry->d_name) && has_kind(path + "/" + entry->d_name, S_IFREG)) return true;
  }
  return false;
}

// "a, b or c".
std::string listed(const std::vector<std::string>& places) {
  std::string text;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) text += i + 1 == places.size() ? " or " : ", ";
    text += places[i];
  }
  return text;
}

}  // namespace

CaLocations find_ca_locations(const std::function<const char*(const char*)>& getenv, std::string_view root) {
  CaLocations found;
  found.file = from_env(getenv, "SSL_CERT_FILE");
  if (!found.file) {
    // A usual file that holds no certificate (emptied by a broken package)
    // would fail every handshake while the next one would do.
    for (std::string_view candidate : kBundleFiles) {
      std::string path = std::string(root) + std::string(candidate);
      if (holds_pem_certificate(path)) {
        found.file = std::move(path);
        break;
      }
    }
  }
  found.dir = from_env(getenv, "SSL_CERT_DIR");
  if (!found.dir) found.dir = first_existing(kCertDirs, root, S_IFDIR);
  return found;
}

Status check_ca_certificates_found(const std::function<const char*(const char*)>& getenv, std::string_view root) {
  // A variable that names something unusable is the user's own mistake:
  // said as such, at once, even when other places hold certificates, since
  // libcurl would be given it and fail (or block, on a named pipe) on every
  // try.
  const std::optional<std::string> file = from_env(getenv, "SSL_CERT_FILE");
  const std::optional<std::string> dirs = from_env(getenv, "SSL_CERT_DIR");
  if (file) {
    if (Status usable = check_cert_file_variable(*file); !usable) return usable;
  }
  if (dirs) {
    if (Status usable = check_cert_dir_variable(*dirs); !usable) return usable;
  }
  if (file) return {};

  std::vector<std::string> looked_at;
  for (std::string_view candidate : kBundleFiles) {
    const std::string path = std::string(root) + std::string(candidate);
    if (holds_pem_certificate(path)) return {};
    looked_at.push_back(path);
  }
  if (dirs) {
    // OpenSSL takes a list of folders here.
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty() && holds_hashed_certificate(dir)) return {};
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    looked_at.push_back("SSL_CERT_DIR " + quote(*dirs));
  } else {
    for (std::string_view candidate : kCertDirs) {
      const std::string path = std::string(root) + std::string(candidate);
      if (holds_hashed_certificate(path)) return {};
      looked_at.push_back("the folder " + path);
    }
  }
  return fail(Error::message(fmt::format(
      "no CA certificates were found in {}: install the ca-certificates package, or set SSL_CERT_FILE to a file "
      "of PEM certificates or SSL_CERT_DIR to a folder of hashed ones",
      listed(looked_at))));
}

}  // namespace fendrel::http
