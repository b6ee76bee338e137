// Looking for the CA store (ca_bundle.h), on the thread that makes a transport
// or checks the store before the first request.
#include "http/ca_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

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
// Folders are read up to this many entries for a hashed name.
constexpr int kFolderLookLimit = 100'000;

// Whether `path` is a regular file whose beginning holds a PEM certificate
// ("-----BEGIN CERTIFICATE-----", or its TRUSTED and X509 forms).
bool holds_pem_certificate(const std::string& path) {
  if (!has_kind(path, S_IFREG)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(kBundleLookLimit, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head.find("-----BEGIN ") != std::string::npos && head.find("CERTIFICATE-----") != std::string::npos;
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
  if (!found.file) found.file = first_existing(kBundleFiles, root, S_IFREG);
  found.dir = from_env(getenv, "SSL_CERT_DIR");
  if (!found.dir) found.dir = first_existing(kCertDirs, root, S_IFDIR);
  return found;
}

Status check_ca_certificates_found(const std::function<const char*(const char*)>& getenv, std::string_view root) {
  std::vector<std::string> looked_at;
  if (auto file = from_env(getenv, "SSL_CERT_FILE")) {
    if (holds_pem_certificate(*file)) return {};
    looked_at.push_back("SSL_CERT_FILE " + quote(*file));
  } else {
    for (std::string_view candidate : kBundleFiles) {
      const std::string path = std::string(root) + std::string(candidate);
      if (holds_pem_certificate(path)) return {};
      looked_at.push_back(path);
    }
  }
  if (auto dirs = from_env(getenv, "SSL_CERT_DIR")) {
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
