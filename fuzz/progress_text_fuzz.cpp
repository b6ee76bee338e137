// The progress line and its number formats on any count, total and elapsed
// time (including negative and extreme values).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "progress/progress_text.h"

// Turns up to 24 input bytes into three signed integers, runs each through the number formatters,
// then uses them together as count, total and elapsed nanoseconds for one progress line, whose
// layout is checked from both ends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t v[3] = {0, 0, 0};
  // Bytes the input lacks stay zero: an 8-byte input sets only the count, so elapsed is 0 and the
  // line must be empty.
  std::memcpy(v, data, std::min(size, sizeof v));
  const std::int64_t count = v[0], total = v[1];
  const std::chrono::nanoseconds elapsed(v[2]);

  for (std::int64_t n : v) {
    const std::string bytes = fendrel::byte_count_text(n);
    FUZZ_CHECK(!bytes.empty() && bytes.back() == 'B', bytes);
    const std::string duration = fendrel::duration_text(n);
    FUZZ_CHECK(!duration.empty() && duration.back() == 's', duration);
    const std::int64_t rounded = fendrel::round_remaining(n);
    if (n > 0 && n <= fendrel::kMaxRemainingSeconds) FUZZ_CHECK(rounded >= 0, std::to_string(rounded));
  }

  const std::string line = fendrel::progress_text(count, total, elapsed);
  // The total plays no part here: with count and elapsed positive, even a zero or negative total
  // must give a full line.
  if (elapsed.count() <= 0 || count <= 0) {
    FUZZ_CHECK(line.empty(), line);
    return 0;
  }
  // "[" 28 cells "] " COUNT "/" TOTAL " (~" TIME " remaining)"
  FUZZ_CHECK(line.size() > 30 && line[0] == '[' && line[29] == ']' && line[30] == ' ', line);
  for (std::size_t i = 1; i < 29; ++i) FUZZ_CHECK(line[i] == '=' || line[i] == ' ' || line[i] == '>', line);
  const std::string tail = " remaining)";
  FUZZ_CHECK(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0, line);
  FUZZ_CHECK(line.find(" (~") != std::string::npos, line);
  return 0;
}
