// The Debian roots the release's packages are installed into: made once by
// debian_root.sh (debootstrap, cached), then copied by each test that
// changes one, so that the cached root stays as debootstrap made it.
#pragma once

#include <chrono>

#include "run_program.h"

namespace fendrel::test {

struct DebianRootCase {
  const char* name;   // the test's parameter name
  const char* suite;  // the release's code name, for debootstrap
  const char* root;   // the cached root's folder
};

inline constexpr DebianRootCase kDebianRoots[] = {{"Debian11", "bullseye", FENDREL_DEBIAN11_ROOT},
                                                  {"Debian12", "bookworm", FENDREL_DEBIAN12_ROOT}};

// Makes the root of `c` unless the cache holds it already (minutes the first time).
inline ProgramResult make_debian_root(const DebianRootCase& c) {
  return run_program({FENDREL_DEBIAN_ROOT_SCRIPT, c.root, c.suite},
                     {.env = {}, .timeout = std::chrono::minutes(14), .cwd = {}});
}

}  // namespace fendrel::test
