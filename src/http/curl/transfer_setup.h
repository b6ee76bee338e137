// The setup of a transfer's easy handle: every libcurl option the
// program's behaviour depends on, set explicitly in one place, each with
// its reason. Runs on the caller's thread, before the transfer is handed to
// the driver; the callbacks it installs run on the driver thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/curl/connection_sockets.h"
#include "http/curl/transfer.h"

namespace fendrel::http::curl {

// What every transfer of one transport shares.
struct TransferContext {
  CURLSH* share = nullptr;                    // the TLS session cache (TransferDriver::share)
  const std::optional<std::string>& ca_file;  // the CA store found (ca_bundle.h)
  const std::optional<std::string>& ca_dir;
  std::chrono::milliseconds stall_limit;  // TransportOptions::stall_limit
  Transfer** close_reader = nullptr;      // TransferDriver::close_reader
  ConnectionSockets* sockets = nullptr;   // TransferDriver::sockets
};

// Makes t.easy for t.request (to t.url_text, through t.proxy) and sets its
// options. Error, when libcurl cannot make the handle or refuses an option
// (the transfer cannot be made): "cannot set up the HTTP client".
Status set_up_transfer(Transfer& t, const TransferContext& context);

}  // namespace fendrel::http::curl
