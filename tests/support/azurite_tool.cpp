// azurite-tool: the emulator client on the command line, for scripts/demo.sh.
//
//   azurite-tool --state FILE [--https] COMMAND ARGS...
//     create-container NAME
//     container-url NAME [--permissions SP] [--wrong-signature]
//     get-blob CONTAINER BLOB OUTPUT_FILE
//     block-list CONTAINER BLOB        one "committed|uncommitted NAME SIZE" line per block
//     list-blobs CONTAINER             one blob name per line
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "azurite_client.h"

namespace {

// Returns 2 so that a calling script can tell a malformed command line from a failed operation,
// for which failed() returns 1.
int usage() {
  std::fputs(
      "usage: azurite-tool --state FILE [--https] COMMAND ARGS...\n"
      "  create-container NAME\n"
      "  container-url NAME [--permissions SP] [--wrong-signature]\n"
      "  get-blob CONTAINER BLOB OUTPUT_FILE\n"
      "  block-list CONTAINER BLOB\n"
      "  list-blobs CONTAINER\n",
      stderr);
  return 2;
}

// Prints to stderr, which keeps stdout for the results a script may capture, and hands main() its
// exit code.
int failed(const fendrel::Error& e) {
  fmt::print(stderr, "azurite-tool: {}\n", e.text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string state_file;
  bool https = false;
  std::size_t i = 0;
  // Global options must come before the command: the first word that is neither option ends the
  // loop and i then points at the command. A trailing --state without a value also ends it and is
  // taken as the command.
  for (; i < args.size(); ++i) {
    if (args[i] == "--state" && i + 1 < args.size()) state_file = args[++i];
    else if (args[i] == "--https") https = true;
    else break;
  }
  if (state_file.empty() || i >= args.size()) return usage();
  std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  auto state = fendrel::azurite::read_state(state_file);
  if (!state) return failed(state.error());
  // The CA file goes along just for https; for http the client gets an empty one.
  fendrel::azurite::Client client(https ? state->https_endpoint : state->http_endpoint, https ? state->ca_file : "");

  if (command == "create-container" && rest.size() == 1) {
    auto r = client.create_container(rest[0]);
    return r ? 0 : failed(r.error());
  }
  if (command == "container-url" && !rest.empty()) {
    fendrel::azurite::SasOptions sas;
    for (std::size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == "--permissions" && k + 1 < rest.size()) sas.permissions = rest[++k];
      else if (rest[k] == "--wrong-signature") sas.wrong_signature = true;
      else return usage();
    }
    fmt::print("{}\n", client.container_url(rest[0], sas));
    return 0;
  }
  if (command == "get-blob" && rest.size() == 3) {
    // The blob is fetched whole before the output file is opened, so a failed download leaves an
    // existing file as it was.
    auto blob = client.get_blob(rest[0], rest[1]);
    if (!blob) return failed(blob.error());
    std::ofstream out(rest[2], std::ios::binary | std::ios::trunc);
    out.write(blob->data(), static_cast<std::streamsize>(blob->size()));
    // A failed open or write leaves the stream in a failed state, so this one check after flushing
    // covers them all.
    if (!out.flush()) {
      fmt::print(stderr, "azurite-tool: cannot write {}\n", rest[2]);
      return 1;
    }
    return 0;
  }
  if (command == "block-list" && rest.size() == 2) {
    auto list = client.get_block_list(rest[0], rest[1]);
    if (!list) return failed(list.error());
    for (const auto& b : list->committed) fmt::print("committed {} {}\n", b.name, b.size);
    for (const auto& b : list->uncommitted) fmt::print("uncommitted {} {}\n", b.name, b.size);
    return 0;
  }
  if (command == "list-blobs" && rest.size() == 1) {
    auto names = client.list_blobs(rest[0]);
    if (!names) return failed(names.error());
    for (const auto& n : *names) fmt::print("{}\n", n);
    return 0;
  }
  // Reached by an unknown command and by a known one with the wrong number of arguments.
  return usage();
}
