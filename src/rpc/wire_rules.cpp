#include "rpc/wire_rules.h"

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/context.h"
#include "runtime/errors.h"

namespace halvo::rpc {
namespace {

// One marker per code. A WireError is its message with the marker as its
// cause, so the code survives any wrapping that callers add on the way up.
struct CodeMarker {
  std::string_view code;
  Error marker;
};

const std::array<CodeMarker, 6>& Markers() {
  static const std::array<CodeMarker, 6> kTable{{
      {protocol::kCodeNotFound, Error("wire code not_found")},
      {protocol::kCodeNotSupported, Error("wire code not_supported")},
      {protocol::kCodeUnavailable, Error("wire code unavailable")},
      {protocol::kCodeInvalid, Error("wire code invalid")},
      {protocol::kCodeTimeout, Error("wire code timeout")},
      {protocol::kCodeInternal, Error("wire code internal")},
  }};
  return kTable;
}

// The code the nearest WireError in err's chain carries, if any.
std::optional<std::string_view> CarriedCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const auto& m : Markers()) {
      if (e->SameAs(m.marker)) return m.code;
    }
  }
  return std::nullopt;
}

}  // namespace

ErrorTest Wraps(const Error& sentinel) {
  return [sentinel](const Error& err) { return Is(err, sentinel); };
}

ErrorTest WrapsErrno(std::initializer_list<int> errnums) {
  return [kinds = std::vector<int>(errnums)](const Error& err) {
    const int e = err.Errno();
    for (int k : kinds) {
      if (e == k) return e != 0;
    }
    return false;
  };
}

protocol::Error WireRules::operator()(const Error& err) const {
  if (auto code = CarriedCode(err)) return protocol::NewError(*code, err.Message());
  for (const auto& rule : rules_) {
    if (rule.test(err)) return protocol::NewError(rule.code, err.Message());
  }
  return protocol::NewError(protocol::kCodeInternal, err.Message());
}

WireRules WireRules::With(std::vector<WireRule> more) const {
  std::vector<WireRule> all = rules_;
  for (auto& r : more) all.push_back(std::move(r));
  return WireRules(std::move(all));
}

Error WireError(std::string_view code, std::string message) {
  for (const auto& m : Markers()) {
    if (m.code == code) return Error(std::move(message), m.marker);
  }
  // Not one of the six codes: the control plane would not understand it.
  return Error(std::move(message), Markers().back().marker);
}

Error WireError(const protocol::Error& err) { return WireError(err.code, err.message); }

const WireRules& RuntimeRules() {
  static const WireRules kRules({
      {Wraps(runtime::kErrNotFound), protocol::kCodeNotFound},
      {Wraps(runtime::kErrNotSupported), protocol::kCodeNotSupported},
      {Wraps(runtime::kErrUnavailable), protocol::kCodeUnavailable},
      {Wraps(runtime::kErrInvalidSpec), protocol::kCodeInvalid},
      {Wraps(runtime::kErrInvalidTransition), protocol::kCodeInvalid},
      // Only the caller's own time limit is a timeout; a cancelled context
      // is the agent giving up and stays "internal".
      {Wraps(kErrDeadlineExceeded), protocol::kCodeTimeout},
  });
  return kRules;
}

const WireRules& FileRules() {
  static const WireRules kRules({
      {WrapsErrno({EEXIST, ENOTEMPTY}), protocol::kCodeInvalid},
      {WrapsErrno({ENOENT}), protocol::kCodeNotFound},
      {WrapsErrno({EACCES, EPERM}), protocol::kCodeInvalid},
  });
  return kRules;
}

protocol::Error Perr(const Error& err) { return RuntimeRules()(err); }

}  // namespace halvo::rpc
