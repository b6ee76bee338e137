// Error values shared by every subsystem.
//
// Errors are values, never exceptions: an operation returns Expected<T> (or
// Status when it has no result) and the caller tests it at once. An Error is
// immutable and cheap to copy, so it may be handed between threads. Each kind
// of error is an ErrorInfo subclass; wrapping keeps the cause reachable, so a
// caller can ask for a specific kind anywhere in the chain with find<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fendrel {

class Error;

// The payload of one error kind. text() is what the user reads.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string text() const = 0;
  // The wrapped error, or nullptr when this kind wraps nothing.
  virtual const Error* cause() const { return nullptr; }
};

// A non-empty error value. "No error" is expressed by Expected/Status.
class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorInfo> info);

  // An error whose whole text is `text`.
  static Error message(std::string text);
  // The end-of-stream marker of readers; its text is "EOF".
  static Error eof();
  // `prefix` immediately followed by the text of `cause` (no separator is
  // added). The cause stays reachable through find().
  static Error wrap(std::string prefix, Error cause);

  std::string text() const { return info_->text(); }
  const ErrorInfo& info() const { return *info_; }

  // True when this is the end-of-stream marker itself (not a wrapper of it).
  bool is_eof() const;

  // The first error of kind T in the chain (this error, then each cause in
  // turn), or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->info_->cause()) {
      if (auto* hit = dynamic_cast<const T*>(e->info_.get())) return hit;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

template <class T>
using Expected = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// Shorthand for returning an error: `return fail(Error::message("..."));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fendrel
