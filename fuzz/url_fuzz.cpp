// The container URL parser, the URL writer and the blob URL builder. The
// input is a container URL, optionally followed by a NUL byte and a blob name.
#include <cstdint>
#include <string>

#include "blobstore/blob_client.h"
#include "common/quote.h"
#include "fuzz_check.h"
#include "http/url.h"

using fendrel::http::parse_url;
using fendrel::http::Url;
using fendrel::http::write_url;

namespace {

std::string describe(const Url& u) {
  return "scheme=" + u.scheme + " userinfo=" + (u.userinfo ? *u.userinfo + "@" : "(none)") + " host=" + u.host +
         " port=" + u.port + " path=" + u.path + " query=" + (u.raw_query ? "?" + *u.raw_query : "(none)") +
         " fragment=" + (u.fragment ? "#" + *u.fragment : "(none)");
}

// The fixed words of the parser's faults.
const std::string kFaultWords =
    "first path segment in URL cannot contain colon|invalid control character in URL|missing ']' in host|"
    "missing protocol scheme|invalid IP address in host|invalid character after host|invalid port after host|"
    "invalid URL escape";

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.userinfo == b.userinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.raw_query == b.raw_query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [container, name] = fendrel::fuzz::split_at(in, '\0');

  auto url = parse_url(container);
  if (url) {
    // The authority is as RFC 3986 has it: no "@" in the user information,
    // a ":" in the host only inside brackets, a port of digits only.
    FUZZ_CHECK(!url->userinfo || url->userinfo->find('@') == std::string::npos, describe(*url));
    FUZZ_CHECK(url->host.find('@') == std::string::npos, describe(*url));
    FUZZ_CHECK(url->host.find(':') == std::string::npos || url->host.front() == '[', describe(*url));
    FUZZ_CHECK(url->port.find_first_not_of("0123456789") == std::string::npos, describe(*url));
  }
  // Written out, a relative reference may read differently ("//" starting a
  // path, a colon in its first segment); container URLs are absolute.
  if (url && !url->scheme.empty() && url->has_authority) {
    // The written URL parses back to the same parts.
    const std::string written = write_url(*url);
    auto again = parse_url(written);
    FUZZ_CHECK(again.has_value(), written + " does not parse: " + again.error().text());
    FUZZ_CHECK(same(*url, *again), describe(*url) + "\nvs\n" + describe(*again));
  } else if (!url) {
    // The error shows the URL only as the sanitizer's cut before its query
    // (whose safety the query target checks), quoted, then the fault.
    const std::string& text = url.error().text();
    const std::string lead = "parse URL " + fendrel::quote(fendrel::http::shown_before_query(container)) + ": ";
    FUZZ_CHECK(text.starts_with(lead), text);
    // The fault repeats no query: at most three bytes of it, those of a bad
    // escape, quoted. A query is judged only where it could not match by
    // chance: long enough, holding no quote (so not spanning a quoted piece),
    // and found neither in the fault's fixed words nor in the quoted text
    // before it (the fault may quote the host or port).
    const std::size_t q = container.find_first_of("?#");
    if (q != std::string_view::npos) {
      const std::string query(container.substr(q + 1));
      if (query.size() >= 8 && query.find('"') == std::string::npos && kFaultWords.find(query) == std::string::npos &&
          fendrel::quote(container.substr(0, q)).find(query) == std::string::npos) {
        FUZZ_CHECK(text.substr(lead.size()).find(query) == std::string::npos, text);
      }
    }
  }

  auto blob = fendrel::blobstore::make_blob_url(container, name);
  FUZZ_CHECK(blob.has_value() == url.has_value(), "blob URL and container URL disagree on parsing");
  if (blob && !url->scheme.empty() && url->has_authority) {
    auto parsed = parse_url(*blob);
    FUZZ_CHECK(parsed.has_value(), *blob);
    // The query is the container's, byte for byte; the path is the
    // container's with one "/" and the blob name added.
    FUZZ_CHECK(parsed->raw_query == url->raw_query, *blob);
    std::string expected_path = url->path;
    if (expected_path.empty() || expected_path.back() != '/') expected_path += '/';
    expected_path.append(name);
    FUZZ_CHECK(parsed->path == expected_path, *blob + " path " + parsed->path);
    FUZZ_CHECK(parsed->scheme == url->scheme && parsed->host == url->host && parsed->port == url->port, *blob);
  }
  return 0;
}
