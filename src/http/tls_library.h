// Starting the TLS library (OpenSSL) the way this program wants it.
//
// What the program takes from the host's OpenSSL setup: nothing. Its TLS
// settings are its own (TLS 1.2 or later, certificates and host names
// verified, the CA certificates of ca_bundle.h), so a host's openssl.cnf (or
// the file OPENSSL_CONF names) could only weaken or break them: a provider
// the static executable lacks (the FIPS provider a FIPS-enabled RHEL
// activates), a default property no provider meets, an unknown directive or a
// file that cannot be read. None of those files is ever read. Called by
// main, on the main thread, before anything else.
#pragma once

#include "common/error.h"

namespace fendrel::http {

// Starts OpenSSL without loading any configuration file. Must run before any
// other use of OpenSSL or libcurl in the process: the first start is the one
// that counts, and a later request to load the configuration (libcurl's
// global init makes one) finds the step already done. Safe to call again.
//
// Error, when OpenSSL cannot start (no memory): "OpenSSL could not start:
// REASON".
Status start_tls_library();

}  // namespace fendrel::http
