// Error values and the result type used across the agent.
//
// An Error is an immutable message with an optional wrapped cause, the way
// "docker: dial: connection refused" wraps "connection refused". Sentinels
// (runtime::kErrNotFound, core::kErrCanceled, ...) are ordinary Errors created
// once; Is() recognises them through any depth of wrapping by identity, not
// by text. Errors from the operating system also carry their errno, so a
// caller can ask "is this, somewhere inside, a missing file?".
//
// Errors are cheap to copy (one shared pointer) and safe to share between
// threads. No exception crosses a module boundary: library exceptions are
// caught where they happen and become an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halvo {

class Error {
 public:
  // A new error with this text and no cause.
  explicit Error(std::string message);
  // An error whose full text is `message` and whose cause is `cause`; the
  // caller has already put the cause's text into `message` where it belongs.
  Error(std::string message, Error cause);

  // An operating-system failure: "<what>: <strerror(errnum)>", remembering errnum.
  static Error FromErrno(std::string_view what, int errnum);

  const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr for a leaf.
  const Error* Cause() const { return node_->cause.get(); }
  // The errno carried by this error or the first wrapped error that has one; 0 if none.
  int Errno() const;

  // Identity: the same error value (copies of one Error are the same error).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::unique_ptr<Error> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// Whether `err` or anything it wraps is an operating-system failure with errnum.
bool IsErrno(const Error& err, int errnum);

// "prefix: <cause text>", wrapping cause: the "prefix: %w" form.
Error Wrap(std::string_view prefix, const Error& cause);

// "<cause text>: suffix", wrapping cause: the "%w: suffix" form used to
// attach detail to a sentinel.
Error WrapSuffix(const Error& cause, std::string_view suffix);

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail(Error("..."));`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace halvo
