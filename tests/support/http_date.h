// HTTP dates (RFC 1123, GMT) for scripting Retry-After and date headers in tests.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace fendrel::test {

inline std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace fendrel::test
