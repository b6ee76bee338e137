// Reading error responses (error_body.h): the failure's account and code,
// the XML error document.
#include "blobstore/error_body.h"

#include <expat.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "blobstore/json_body.h"

namespace fendrel::blobstore {
namespace {

// `name` without its namespace prefix: "x:Code" is "Code". The prefix is cut
// off by hand instead of by expat's namespace processing, which would refuse
// a prefix that the document never declares.
std::string_view local_name(std::string_view name) {
  std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

// `body` without what may come before an XML declaration in an error
// document but that expat would refuse there: a byte-order mark and white
// space.
std::string_view skip_lead_in(std::string_view body) {
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  std::size_t first = body.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view() : body.substr(first);
}

class XmlWalk {
 public:
  explicit XmlWalk(XML_Parser parser) : parser_(parser) {}

  bool root_closed() const { return root_closed_ && !refused_; }
  XmlErrorBody take() { return std::move(result_); }

  static void on_start(void* self, const XML_Char* name, const XML_Char**) { static_cast<XmlWalk*>(self)->start(name); }
  static void on_end(void* self, const XML_Char*) { static_cast<XmlWalk*>(self)->end(); }
  static void on_text(void* self, const XML_Char* text, int length) {
    static_cast<XmlWalk*>(self)->text(std::string_view(text, static_cast<std::size_t>(length)));
  }
  // Entity declarations could make a small body expand without bound; an
  // error document never needs them.
  static void on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    static_cast<XmlWalk*>(self)->refuse();
  }
  static void on_skipped_entity(void* self, const XML_Char*, int) { static_cast<XmlWalk*>(self)->refuse(); }

 private:
  bool stopped() const { return root_closed_ || refused_; }

  void start(const char* name) {
    if (stopped()) return;
    // The root's own name is never held: only what lies inside it counts.
    if (depth_ > 0) held_ = local_name(name);
    holding_ = depth_ > 0;
    text_started_ = false;
    ++depth_;
  }

  void end() {
    if (stopped()) return;
    holding_ = false;
    --depth_;
    if (depth_ == 0) {
      root_closed_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void text(std::string_view piece) {
    if (stopped() || !holding_) return;
    // Expat hands one run of text over in several pieces (at line breaks and
    // entity references); the run is one text.
    std::string& slot = held_ == "Message" ? result_.description : result_.details[held_];
    if (!text_started_) slot.clear();
    slot.append(piece);
    text_started_ = true;
  }

  void refuse() {
    if (stopped()) return;
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  std::int64_t depth_ = 0;
  std::string held_;
  bool holding_ = false;
  bool text_started_ = false;
  bool root_closed_ = false;
  bool refused_ = false;
  XmlErrorBody result_;
};

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string error_code_from_body(std::string_view body) {
  if (auto code = json_error_code(body); code.has_value() && !code->empty()) return *code;
  // Latin-1 keeps the match byte-wise, whatever the body's encoding; the
  // pattern itself is ASCII only.
  static const RE2* const kCodeElement = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"(<(?:\w+:)?[c|C]ode>\s*(\w+)\s*<\/(?:\w+:)?[c|C]ode>)", options);
  }();
  std::string word;
  if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), *kCodeElement, &word)) {
    return word;
  }
  return "";
}

std::optional<XmlErrorBody> read_xml_error_body(std::string_view body) {
  body = skip_lead_in(body);
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::nullopt;
  XmlWalk walk(parser.get());
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), &XmlWalk::on_start, &XmlWalk::on_end);
  XML_SetCharacterDataHandler(parser.get(), &XmlWalk::on_text);
  XML_SetEntityDeclHandler(parser.get(), &XmlWalk::on_entity_decl);
  XML_SetSkippedEntityHandler(parser.get(), &XmlWalk::on_skipped_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces: expat takes an int length, and parsing stops at the
  // root's end tag without looking at the rest.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kPiece, body.size() - at);
    bool last = at + n == body.size();
    XML_Status status = XML_Parse(parser.get(), body.data() + at, static_cast<int>(n), last ? 1 : 0);
    at += n;
    if (status != XML_STATUS_OK) break;
    if (last) break;
  } while (true);

  if (!walk.root_closed()) return std::nullopt;
  return walk.take();
}

FailureAccount read_failure_account(std::optional<std::string_view> code_header, std::string_view body) {
  std::optional<XmlErrorBody> document = body.empty() ? XmlErrorBody{} : read_xml_error_body(body);
  if (!document) {
    if (code_header && !code_header->empty()) return {.error_code = std::string(*code_header), .service = {}};
    return {.error_code = error_code_from_body(body), .service = {}};
  }
  std::string code(code_header.value_or(""));
  if (auto it = document->details.find("Code"); it != document->details.end()) {
    code = std::move(it->second);
    document->details.erase(it);
  }
  return {.error_code = std::move(code), .service = std::move(document)};
}

}  // namespace fendrel::blobstore
