/*
 * Talks to an Azurite storage emulator over HTTP or HTTPS and builds signed URLs for its
 * containers. The request methods all go through send, which signs the request with the account
 * key, performs it with curl and hands back the status and body. They then check the status
 * themselves and, for listings, run the body through XmlCollector. container_url makes no request:
 * it signs a set of permissions and times into a URL. read_state is separate and loads the
 * endpoints and CA file from a key=value file. Failures that these functions detect come back as
 * error values carrying the status or message.
 */
#include "azurite_client.h"

#include <curl/curl.h>
#include <expat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace fendrel::azurite {
namespace {

std::string base64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte MAC needs 4 * ((32
  // + 2) / 3) = 44. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives an empty string, so a caller cannot tell it from empty input.
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  // For "QQ==" the decoder reports 3 bytes, and taking off 2 leaves the single real byte. Without
  // this, the extra zero bytes would become part of the result.
  out.resize(len);
  return out;
}

std::string sign(std::string_view string_to_sign) {
  // Decoded on the first call and then reused. Initialization of a local static is thread-safe.
  static const std::string key = unbase64(kAccountKey);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac, &mac_len);
  return base64(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Escapes every byte outside the unreserved set. This matters for signatures, because base64 can
// contain '+', '/' and '=', which become %2B, %2F and %3D; a bare '+' in a query may be read as a
// space. Iterating as unsigned char keeps bytes from 0x80 up at two hex digits instead of a
// negative number.
std::string encode_query_value(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (unreserved(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in the buffer, so an overlong format yields an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Splits "scheme://host:port/account" into the origin and the account path.
struct Endpoint {
  std::string origin;  // scheme://host:port
  std::string path;    // /devstoreaccount1
};

Endpoint split_endpoint(const std::string& endpoint) {
  auto scheme_end = endpoint.find("://");
  auto path_start = endpoint.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path_start == std::string::npos) return {endpoint, ""};
  return {endpoint.substr(0, path_start), endpoint.substr(path_start)};
}

// Global initialization must run once before any easy handle is made; call_once keeps clients
// built on several threads from racing on it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // curl treats any count other than the one it passed in as a write error and aborts the
  // transfer.
  return size * count;
}

// Returning 0 tells curl that the upload has no more data.
std::size_t no_body(char*, std::size_t, std::size_t, void*) { return 0; }

// Collects the character data of elements by their path of names
// ("EnumerationResults/Blobs/Blob/Name"), one entry per element closed.
class XmlCollector {
 public:
  struct Item {
    std::string path;
    std::string text;
  };

  // Parses the whole document in one call and moves the collected items out. An element is
  // recorded when it closes, so children come before their parent: "<A>x<B>y</B>z</A>" gives A/B
  // with "y", then A with "z". Use a new collector for each document, since a failed parse leaves
  // its partial state behind.
  Expected<std::vector<Item>> parse(std::string_view xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                         &XML_ParserFree);
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &XmlCollector::start, &XmlCollector::end);
    XML_SetCharacterDataHandler(parser.get(), &XmlCollector::chars);
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
      return fail(
          Error::message(fmt::format("malformed XML: {}: {}", XML_ErrorString(XML_GetErrorCode(parser.get())), xml)));
    }
    return std::move(items_);
  }

 private:
  static void start(void* self_ptr, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<XmlCollector*>(self_ptr);
    self->stack_.push_back(self->stack_.empty() ? std::string(name) : self->stack_.back() + "/" + name);
    // Drops text seen so far in the parent, so that it does not leak into the child.
    self->text_.clear();
  }
  static void end(void* self_ptr, const XML_Char*) {
    auto* self = static_cast<XmlCollector*>(self_ptr);
    self->items_.push_back({self->stack_.back(), self->text_});
    self->stack_.pop_back();
    self->text_.clear();
  }
  // Expat may deliver the text of one element in several pieces, so each piece is appended.
  static void chars(void* self_ptr, const XML_Char* s, int len) {
    static_cast<XmlCollector*>(self_ptr)->text_.append(s, static_cast<std::size_t>(len));
  }

  // Full paths of the open elements, innermost last; each entry already includes its ancestors'
  // names.
  std::vector<std::string> stack_;
  std::string text_;
  std::vector<Item> items_;
};

}  // namespace

// Like encode_query_value but keeps '/', so that a blob name such as "a/b c" becomes "a/b%20c" and
// its slashes stay path separators.
std::string encode_path(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (unreserved(c) || c == '/') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Expected<EmulatorState> read_state(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return fail(Error::message(
        fmt::format("no emulator state at {} (the emulator is started by the test fixture azurite_start, "
                    "or by scripts/azurite.sh start DIR)",
                    path)));
  }
  EmulatorState state;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may itself contain one. Lines without '=' and unknown
    // keys are skipped, and a repeated key takes its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "http_endpoint") state.http_endpoint = value;
    else if (key == "https_endpoint") state.https_endpoint = value;
    else if (key == "ca_file") state.ca_file = value;
  }
  if (state.http_endpoint.empty() || state.https_endpoint.empty() || state.ca_file.empty()) {
    return fail(Error::message(fmt::format("incomplete emulator state in {}", path)));
  }
  return state;
}

Client::Client(std::string endpoint, std::string ca_file)
    : endpoint_(std::move(endpoint)), ca_file_(std::move(ca_file)) {
  curl_init_once();
}

std::string Client::container_url(std::string_view container, const SasOptions& sas) const {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The normal window opens 15 minutes in the past, which tolerates a server clock slightly behind
  // this one. The expired window still starts before it ends, from 3 hours to 1 hour ago, so
  // expiry is the only thing wrong with it.
  const auto start = sas.expired ? now - hours(3) : now - minutes(15);
  const auto expiry = sas.expired ? now - hours(1) : now + hours(2);
  std::string st = utc_text(start, "%Y-%m-%dT%H:%M:%SZ");
  std::string se = utc_text(expiry, "%Y-%m-%dT%H:%M:%SZ");
  std::string spr = sas.protocol;
  if (spr.empty()) spr = endpoint_.starts_with("https:") ? "https" : "https,http";
  // Service SAS string-to-sign of this service version: permissions, start,
  // expiry, canonical resource, identifier, IP, protocol, version, resource,
  // snapshot time and the five response-header overrides.
  std::string string_to_sign = fmt::format("{}\n{}\n{}\n/blob/{}/{}\n\n\n{}\n{}\nc\n\n\n\n\n\n", sas.permissions, st,
                                           se, kAccount, container, spr, kServiceVersion);
  // Changing the text before signing yields a well-formed signature that does not match the URL's
  // fields.
  if (sas.wrong_signature) string_to_sign += "tampered";
  std::string sig = sign(string_to_sign);
  // The fields here must be the same values that were signed. The signature covers the raw text,
  // while the URL carries the percent-encoded form.
  return fmt::format("{}/{}?sv={}&st={}&se={}&sr=c&sp={}&spr={}&sig={}", endpoint_, container, kServiceVersion,
                     encode_query_value(st), encode_query_value(se), encode_query_value(sas.permissions),
                     encode_query_value(spr), encode_query_value(sig));
}

// Signs and performs one request with an empty body. The path must already be percent-encoded,
// while query values are passed raw and encoded here. An error means that the transfer failed; an
// HTTP error status still comes back as a normal Response, so callers must check it.
Expected<Client::Response> Client::send(std::string_view method, std::string_view path,
                                        std::vector<std::pair<std::string, std::string>> query) const {
  Endpoint ep = split_endpoint(endpoint_);
  std::string full_path = ep.path + "/" + std::string(path);

  // Shared Key signing needs the parameters in name order. For a container listing the canonical
  // text becomes "\ncomp:list\nrestype:container", whatever order the caller used.
  std::sort(query.begin(), query.end());
  std::string query_text;
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    query_text += (query_text.empty() ? "?" : "&") + k + "=" + encode_query_value(v);
    canonical_query += "\n" + k + ":" + v;
  }

  // The same string goes into the signature and the x-ms-date header; formatting the time twice
  // could give two different seconds and break the signature.
  std::string date = utc_text(std::chrono::system_clock::now(), "%a, %d %b %Y %H:%M:%S GMT");
  // Shared Key: verb, eleven standard headers (all empty here; an empty body
  // leaves Content-Length empty), the x-ms- headers, the canonical resource.
  std::string string_to_sign = fmt::format("{}\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:{}\nx-ms-version:{}\n/{}{}{}", method,
                                           date, kServiceVersion, kAccount, full_path, canonical_query);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(Error::message("curl_easy_init failed"));
  std::string url = ep.origin + full_path + query_text;
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, fmt::format("x-ms-date: {}", date).c_str());
  headers = curl_slist_append(headers, fmt::format("x-ms-version: {}", kServiceVersion).c_str());
  headers =
      curl_slist_append(headers, fmt::format("Authorization: SharedKey {}:{}", kAccount, sign(string_to_sign)).c_str());
  // A header name with no value makes curl leave that header out, so an upload does not wait for a
  // 100 Continue reply.
  headers = curl_slist_append(headers, "Expect:");
  // curl does not copy the header list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy string also overrides proxy settings from the environment, so requests go
  // straight to the endpoint.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for timeouts, which is unsuitable in multithreaded programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // A known size of zero makes curl send Content-Length: 0 instead of a chunked body. The
    // signature represents that zero as an empty field.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &no_body);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // curl may leave the error buffer empty, in which case the generic text for the code is used.
    return fail(Error::message(
        fmt::format("{} {}: {}", method, ep.origin + full_path, errbuf[0] ? errbuf : curl_easy_strerror(rc))));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

namespace {
Error status_error(std::string_view what, long status, const std::string& body) {
  return Error::message(fmt::format("{}: status {}: {}", what, status, body));
}
}  // namespace

Status Client::create_container(std::string_view container) const {
  auto r = send("PUT", container, {{"restype", "container"}});
  if (!r) return fail(r.error());
  // Only 201 counts as success, so creating a container that already exists is reported as an
  // error.
  if (r->status != 201) return fail(status_error("Create Container", r->status, r->body));
  return {};
}

Expected<std::string> Client::get_blob(std::string_view container, std::string_view blob) const {
  auto r = send("GET", fmt::format("{}/{}", container, encode_path(blob)), {});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(status_error("Get Blob", r->status, r->body));
  // The body is a member of the result rather than a local variable, so without the explicit move
  // it would be copied.
  return std::move(r->body);
}

Expected<BlockList> Client::get_block_list(std::string_view container, std::string_view blob) const {
  auto r = send("GET", fmt::format("{}/{}", container, encode_path(blob)),
                {{"comp", "blocklist"}, {"blocklisttype", "all"}});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(status_error("Get Block List", r->status, r->body));
  auto items = XmlCollector().parse(r->body);
  if (!items) return fail(items.error());
  BlockList list;
  // Gathers the fields of the block being read. Name and Size close before their Block, so the
  // Block item marks the point where it is complete; the exchange then resets it, so nothing
  // carries over to the next block.
  Block current;
  for (const auto& item : *items) {
    if (item.path.ends_with("/Block/Name")) {
      current.name = item.text;
    } else if (item.path.ends_with("/Block/Size")) {
      current.size = std::stoll(item.text);
    } else if (item.path == "BlockList/CommittedBlocks/Block") {
      list.committed.push_back(std::exchange(current, {}));
    } else if (item.path == "BlockList/UncommittedBlocks/Block") {
      list.uncommitted.push_back(std::exchange(current, {}));
    }
  }
  return list;
}

Expected<std::vector<std::string>> Client::list_blobs(std::string_view container) const {
  auto r = send("GET", container, {{"restype", "container"}, {"comp", "list"}});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(status_error("List Blobs", r->status, r->body));
  auto items = XmlCollector().parse(r->body);
  if (!items) return fail(items.error());
  std::vector<std::string> names;
  for (const auto& item : *items) {
    // Matching the full path keeps out Name elements found elsewhere in the reply.
    if (item.path == "EnumerationResults/Blobs/Blob/Name") names.push_back(item.text);
  }
  return names;
}

}  // namespace fendrel::azurite
