// Looking for the CA store (ca_bundle.h), on the thread that makes a transport.
#include "http/ca_bundle.h"

#include <sys/stat.h>

#include <array>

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

}  // namespace

CaLocations find_ca_locations(const std::function<const char*(const char*)>& getenv, std::string_view root) {
  CaLocations found;
  found.file = from_env(getenv, "SSL_CERT_FILE");
  if (!found.file) found.file = first_existing(kBundleFiles, root, S_IFREG);
  found.dir = from_env(getenv, "SSL_CERT_DIR");
  if (!found.dir) found.dir = first_existing(kCertDirs, root, S_IFDIR);
  return found;
}

}  // namespace fendrel::http
