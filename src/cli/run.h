// One upload, from the parsed command line to the upload identifier.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "common/error.h"
#include "http/transport.h"

namespace fendrel {

// The container URL of the run: `args.URL`, or the built-in default upload
// URL when that is empty.
std::string container_url(const cli& args);

// The line that follows the failure line when the service refused the upload
// (403) and the SAS of `url` had expired at `now`: when it expired, and what
// to ask support for (a current version of the program when the URL is the
// built-in one, else a new URL). An expired built-in SAS is the likeliest
// failure in the field, and the service's own words may not name it.
std::optional<std::string> expired_sas_note(const Error& error, const std::string& url, bool built_in,
                                            std::chrono::system_clock::time_point now);

// Opens args.File, derives the upload identifier and blob name, uploads the
// file as staged blocks with the progress display and writes the success
// line on standard error; returns 0. At the first failure it writes one
// failure line on standard error and returns 1; the caller must then end the
// process at once, abandoning whatever is still in flight. `transport` is
// the program's own unless a test changes it (the fault soak shortens the
// stall limit).
int run(const cli& args, const http::TransportOptions& transport = {});

}  // namespace fendrel
