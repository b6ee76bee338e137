// A throw-away CA and server certificate made with libcrypto.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fake_service.h"

namespace fendrel::test {
namespace {

// Turns a failed step into a std::runtime_error that names it, which ends the constructor at that
// step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. `issuer` supplies what the authority key identifier is derived from; for the
// self-signed CA it is the certificate itself. X509_add_ext stores a copy, so the local extension
// is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it, until
  // seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so the entries added below change it directly and `name`
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fendrel tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, unencrypted because no cipher
// is given. The result is checked only after fclose, so a failed write still closes the file.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM_write");
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& extra_dns_names,
                                   const std::vector<std::string>& extra_ip_addresses) {
  // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ is taken from it
  // afterwards.
  char tmpl[] = "/tmp/fendrel-certs-XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "fendrel test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's "keyid:always" below copies this identifier, so it must be added
  // first.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last of them.
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // "IP:::1" is the prefix "IP:" followed by the address ::1. An extra DNS name "a.test" appends
  // ",DNS:a.test".
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : extra_dns_names) names += ",DNS:" + name;
  for (const std::string& address : extra_ip_addresses) names += ",IP:" + address;
  add_ext(cert, ca, NID_subject_alt_name, names.c_str());
  add_ext(cert, ca, NID_subject_key_identifier, "hash");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not its own, so it verifies against ca.pem.
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign server certificate");

  write_pem(ca_file_, ca, nullptr);
  write_pem(cert_file_, cert, nullptr);
  write_pem(key_file_, nullptr, key);

  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

TestCertificates::~TestCertificates() {
  // With an error code, remove_all reports a failed removal there instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace fendrel::test
