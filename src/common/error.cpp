/*
 * Keeps each error as an immutable payload behind a shared pointer, so copying an Error copies no
 * text. Wrapping nests one Error inside another's payload, and text() joins the prefixes from the
 * outside in.
 */
#include "common/error.h"

#include <utility>

namespace fendrel {
namespace {

class MessageInfo final : public ErrorInfo {
 public:
  explicit MessageInfo(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class EofInfo final : public ErrorInfo {
 public:
  std::string text() const override { return "EOF"; }
};

class PrefixedInfo final : public ErrorInfo {
 public:
  PrefixedInfo(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string text() const override { return prefix_ + cause_.text(); }
  const Error* cause() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error::Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

Error Error::message(std::string text) { return Error(std::make_shared<MessageInfo>(std::move(text))); }

Error Error::eof() {
  // One payload serves every end-of-stream error, so it is allocated only once.
  static const auto kEof = std::make_shared<const EofInfo>();
  return Error(kEof);
}

Error Error::wrap(std::string prefix, Error cause) {
  return Error(std::make_shared<PrefixedInfo>(std::move(prefix), std::move(cause)));
}

// Tests the payload's type, not its text, so an error made by message("EOF") is not the marker.
bool Error::is_eof() const { return dynamic_cast<const EofInfo*>(info_.get()) != nullptr; }

}  // namespace fendrel
