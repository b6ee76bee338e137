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

#include "common/error.h"

namespace fendrel::http {

struct CaLocations {
  std::optional<std::string> file;  // a PEM bundle of trusted certificates
  std::optional<std::string> dir;   // a directory of hashed certificate files
};

// SSL_CERT_FILE, when set and not empty, is the file as given, even if it does
// not exist (check_ca_certificates_found() refuses such a value before any
// request); otherwise the first regular file holding a PEM certificate among
// the usual bundle files of Debian/Ubuntu, Fedora/RHEL, openSUSE and Alpine. SSL_CERT_DIR
// likewise for the directory, otherwise /etc/ssl/certs if it is one. Each is
// empty when nothing is found. `root` is prefixed to the usual paths (tests
// point it at a fake tree); variables are read through `getenv`.
CaLocations find_ca_locations(
    const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); },
    std::string_view root = "");

// Whether any of the places find_ca_locations() looks at holds a trusted
// certificate: SSL_CERT_FILE, else the usual bundle files, holding a PEM
// certificate; SSL_CERT_DIR (a list separated by ":"), else /etc/ssl/certs,
// holding a certificate under a hashed name (HHHHHHHH.N, as OpenSSL looks
// them up). Without one no https connection can be verified, so an upload
// that uses TLS checks this before its first request.
//
// What the variables name is looked at by its status before anything is
// opened, so that nothing that can block (a named pipe, a device) is ever
// opened, here or by libcurl later. A value that cannot serve is the user's
// mistake and an error of its own, even when other places hold
// certificates: SSL_CERT_FILE must be a regular file of at most 16 MiB that
// OpenSSL reads as PEM certificates, holding at least one; each entry of
// SSL_CERT_DIR that exists must be a folder. The error names the variable
// and what is wrong, e.g.
// "SSL_CERT_FILE \"/tmp/ca\" is a named pipe, not a file of PEM
// certificates; set it to a file of PEM certificates or unset it"
// (also: "SSL_CERT_FILE \"V\": no such file or directory", "... is empty",
// "... is larger than 16 MiB, more than any file of CA certificates",
// "... holds a PEM block that OpenSSL cannot read", "... holds no PEM
// certificate"; "SSL_CERT_DIR \"V\" is a regular file, not a folder of
// hashed certificates; set it to folders of hashed certificates or unset
// it", or "SSL_CERT_DIR \"A:B\" lists \"B\", which is ...").
//
// Otherwise the error names every place looked at (a variable's value quoted):
// "no CA certificates were found in /etc/ssl/certs/ca-certificates.crt, ...,
// /etc/ssl/cert.pem or the folder /etc/ssl/certs: install the
// ca-certificates package, or set SSL_CERT_FILE to a file of PEM
// certificates or SSL_CERT_DIR to a folder of hashed ones"
// (with SSL_CERT_FILE set, `SSL_CERT_FILE "VALUE"` stands for the bundle
// files; with SSL_CERT_DIR set, `SSL_CERT_DIR "VALUE"` for the folder).
Status check_ca_certificates_found(
    const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); },
    std::string_view root = "");

}  // namespace fendrel::http
