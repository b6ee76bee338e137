// One upload, from the parsed command line to the upload identifier.
#pragma once

#include <string>

#include "cli/cli.h"

namespace fendrel {

// The container URL of the run: `args.URL`, or the built-in default upload
// URL when that is empty.
std::string container_url(const cli& args);

// Opens args.File, derives the upload identifier and blob name, uploads the
// file as staged blocks with the progress display and writes the success
// line on standard error; returns 0. At the first failure it writes one
// failure line on standard error and returns 1; the caller must then end the
// process at once, abandoning whatever is still in flight.
int run(const cli& args);

}  // namespace fendrel
