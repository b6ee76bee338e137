// Where the trusted CA certificates are on the machine the program runs on.
//
// libcurl's compiled-in CA paths are those of the distribution that built it,
// so a program carried to another distribution (the relocatable bundle) must
// look for the usual places itself. Read when a transport is made, on the
// thread that makes it.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::http {

struct CaLocations {
  std::optional<std::string> file;  // a PEM bundle of trusted certificates
  std::optional<std::string> dir;   // a directory of hashed certificate files
};

// SSL_CERT_FILE, when set and not empty, is the file as given, even if it does
// not exist; otherwise the first existing regular file among the usual bundle
// files of Debian/Ubuntu, Fedora/RHEL, openSUSE and Alpine. SSL_CERT_DIR
// likewise for the directory, otherwise /etc/ssl/certs if it is one. Each is
// empty when nothing is found. `root` is prefixed to the usual paths (tests
// point it at a fake tree); variables are read through `getenv`.
CaLocations find_ca_locations(
    const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); },
    std::string_view root = "");

}  // namespace fendrel::http
