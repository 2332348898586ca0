// How an error reaches the control plane: one of the six wire codes and the
// error's full text.
//
// The code is chosen by an ordered table of rules, each a test on the error
// (is it, through any depth of wrapping, a given sentinel or a given kind of
// operating-system failure?) and the code it gives; the first rule that
// matches wins and an error no rule matches is "internal". Every module
// answers through such a table: RuntimeRules() holds the runtime model's
// rules (Perr answers with them), FileRules() the file-system ones, and a
// module with errors of its own builds its table the same way
// (RuntimeRules().With({...}) to add to the runtime model's).
//
// A handler that must answer with a code of its own choosing (a refused
// path is "invalid" whatever caused it) returns WireError(code, message):
// every table gives such an error, and anything wrapping it, that code.
//
// Tables are immutable once built; any thread may use them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/envelope.h"

namespace halvo::rpc {

// A test on an error: whether the rule applies.
using ErrorTest = std::function<bool(const Error&)>;

// The error is sentinel or wraps it.
ErrorTest Wraps(const Error& sentinel);
// The error is, or wraps, an operating-system failure whose errno is one of
// errnums. Tests go by errno, never by message text.
ErrorTest WrapsErrno(std::initializer_list<int> errnums);

struct WireRule {
  ErrorTest test;
  std::string_view code;  // one of protocol::kCode*
};

class WireRules {
 public:
  explicit WireRules(std::vector<WireRule> rules) : rules_(std::move(rules)) {}

  // The wire form of err: the code of a WireError it is or wraps, else of
  // the first matching rule, else "internal"; the message is err's full
  // text, wrapping prefixes included.
  protocol::Error operator()(const Error& err) const;

  // A table that tries these rules first, then more.
  WireRules With(std::vector<WireRule> more) const;

 private:
  std::vector<WireRule> rules_;
};

// An error whose wire code is code whatever table maps it. Its text is
// message; it wraps nothing.
Error WireError(std::string_view code, std::string message);
// The same for a wire error already built (a confinement refusal).
Error WireError(const protocol::Error& err);

// The runtime model's rules: kErrNotFound -> "not_found", kErrNotSupported ->
// "not_supported", kErrUnavailable -> "unavailable", kErrInvalidSpec or
// kErrInvalidTransition -> "invalid", a context's deadline -> "timeout".
// kErrAlreadyExists and a cancelled context fall through to "internal".
const WireRules& RuntimeRules();

// The file-system rules: the file already exists (EEXIST, or ENOTEMPTY from
// a rename onto a non-empty directory) -> "invalid", it does not exist
// (ENOENT) -> "not_found", permission denied (EACCES, EPERM) -> "invalid".
const WireRules& FileRules();

// The wire error of an error from the runtime model, providers or the platform.
protocol::Error Perr(const Error& err);

}  // namespace halvo::rpc
