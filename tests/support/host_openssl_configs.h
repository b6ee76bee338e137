// Hosts whose TLS setup this program must not be broken by: OpenSSL
// configuration files that name what a static OpenSSL lacks, or cannot be
// read (each tried both as OPENSSL_CONF and as the system's openssl.cnf),
// and the one line a host without any CA certificate gets.
#pragma once

#include <array>

namespace fendrel::test {

// What an https upload on a host without CA certificates says, and all it
// says.
inline constexpr const char* kNoCaCertificatesLine =
    "Finding CA certificates: no CA certificates were found in /etc/ssl/certs/ca-certificates.crt, "
    "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, "
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem or the folder /etc/ssl/certs: "
    "install the ca-certificates package, or set SSL_CERT_FILE to a file of PEM certificates or "
    "SSL_CERT_DIR to a folder of hashed ones\n";

struct HostOpensslConfig {
  const char* name;
  // The file's text; nullptr: a folder stands in the file's place, which
  // cannot be read (as root, file permissions would not stop a read).
  const char* text;
};

inline constexpr std::array<HostOpensslConfig, 5> kHostOpensslConfigs = {{
    // A FIPS-enabled RHEL: the FIPS provider activated and required for
    // every algorithm. The static OpenSSL has no FIPS provider.
    {"FipsProviderRequired",
     "openssl_conf = openssl_init\n"
     "[openssl_init]\nproviders = provider_sect\nalg_section = evp_properties\n"
     "[evp_properties]\ndefault_properties = \"fips=yes\"\n"
     "[provider_sect]\nfips = fips_sect\nbase = base_sect\n"
     "[fips_sect]\nactivate = 1\n[base_sect]\nactivate = 1\n"},
    // A provider that is not there, and no default one activated.
    {"MissingProvider",
     "openssl_conf = openssl_init\n"
     "[openssl_init]\nproviders = provider_sect\n"
     "[provider_sect]\nlegacy = legacy_sect\n[legacy_sect]\nactivate = 1\n"},
    // A module OpenSSL does not know, and a TLS setting it does not know in
    // the section applied to every TLS context.
    {"UnknownDirectives",
     "openssl_conf = openssl_init\n"
     "[openssl_init]\nssl_conf = ssl_sect\nno_such_module = no_such_sect\n"
     "[no_such_sect]\nanything = 1\n"
     "[ssl_sect]\nsystem_default = system_default_sect\n"
     "[system_default_sect]\nNoSuchSetting = yes\nMinProtocol = TLSv9\n"},
    {"SyntaxError", "openssl_conf = openssl_init\n[openssl_init\nthis line has no equals sign\n"},
    {"Unreadable", nullptr},
}};

}  // namespace fendrel::test
