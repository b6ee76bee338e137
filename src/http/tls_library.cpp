// Starting OpenSSL (tls_library.h), on the main thread before any other use.
#include "http/tls_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace fendrel::http {

Status start_tls_library() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1) return {};
  char reason[256] = "unknown failure";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return fail(Error::message(std::string("OpenSSL could not start: ") + reason));
}

}  // namespace fendrel::http
