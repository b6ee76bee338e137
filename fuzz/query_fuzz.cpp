// The form query parser and writer, and the URL sanitizer. The input is
// used both as a raw query and as a whole URL.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "blobstore/pipeline.h"
#include "http/url.h"
#include "fuzz_check.h"

using namespace fendrel::blobstore;

namespace {

bool is_allowed(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key == "api-version";
}

void check_sanitized(std::string_view url) {
  const std::string shown = sanitize_url(url);
  auto original = parse_url(url);
  // Requests always carry an absolute URL; a relative reference written out
  // may not parse back (a colon in its first segment).
  if (original && (original->scheme.empty() || !original->has_authority)) return;
  // Nor does a host holding an unbracketed ":" besides the port's ("h:1]:"),
  // which no request can reach anyway.
  if (original && original->host.find(':') != std::string::npos && original->host.front() != '[') return;
  if (!original) {
    // Cut before anything that could be a query.
    FUZZ_CHECK(shown.find_first_of("?#") == std::string::npos, shown);
    FUZZ_CHECK(url.substr(0, shown.size()) == shown, shown);
    return;
  }
  auto parsed = parse_url(shown);
  FUZZ_CHECK(parsed.has_value(), shown);
  FUZZ_CHECK(parsed->host == original->host && parsed->path == original->path && parsed->scheme == original->scheme, shown);
  FUZZ_CHECK(original->raw_query.has_value() || !parsed->raw_query.has_value(), shown);
  if (!parsed->raw_query) return;
  // Every value shown is REDACTED but api-version's, and that one is the
  // original's.
  std::vector<std::string> allowed_values;
  for (const auto& p : parse_form_query(*original->raw_query))
    if (is_allowed(p.key)) allowed_values.push_back(p.value);
  for (const auto& p : parse_form_query(*parsed->raw_query)) {
    if (is_allowed(p.key)) {
      FUZZ_CHECK(std::find(allowed_values.begin(), allowed_values.end(), p.value) != allowed_values.end(), shown);
    } else {
      FUZZ_CHECK(p.value == "REDACTED", shown + " shows the value of " + p.key);
    }
  }
  // The raw query text shows no piece the parser would have dropped (a piece
  // holding ";" or a bad escape could still carry a secret).
  const std::string& q = *parsed->raw_query;
  std::size_t pieces = q.empty() ? 0 : static_cast<std::size_t>(std::count(q.begin(), q.end(), '&')) + 1;
  FUZZ_CHECK(pieces == parse_form_query(q).size(), shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Writing parsed pairs and parsing them again gives them back, sorted by key.
  auto pairs = parse_form_query(in);
  const std::string encoded = encode_form_query(pairs);
  auto again = parse_form_query(encoded);
  std::stable_sort(pairs.begin(), pairs.end(), [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  FUZZ_CHECK(again.size() == pairs.size(), encoded);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(again[i].key == pairs[i].key && again[i].value == pairs[i].value, encoded);
  }
  FUZZ_CHECK(encode_form_query(again) == encoded, encoded);

  // set_query_value leaves exactly one pair of the key.
  set_query_value(pairs, "sig", "x");
  FUZZ_CHECK(std::count_if(pairs.begin(), pairs.end(), [](const QueryPair& p) { return p.key == "sig"; }) == 1, encoded);

  check_sanitized(in);
  check_sanitized("https://account.blob.core.windows.net/c?" + std::string(in));
  return 0;
}
