// Property checks for the fuzz targets: a failed check prints what was
// expected and aborts, which the driver records as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fendrel::fuzz {

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, expr, detail.c_str());
  std::abort();
}

// Splits `data` at the first occurrence of `sep`; the second part is empty
// when there is none.
inline std::pair<std::string_view, std::string_view> split_at(std::string_view data, char sep) {
  auto at = data.find(sep);
  if (at == std::string_view::npos) return {data, {}};
  return {data.substr(0, at), data.substr(at + 1)};
}

}  // namespace fendrel::fuzz

#define FUZZ_CHECK(cond, detail)                                                     \
  do {                                                                               \
    if (!(cond)) ::fendrel::fuzz::check_failed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
