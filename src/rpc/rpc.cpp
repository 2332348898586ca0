/*
 * Picks an error's wire code by testing it against the runtime errors in a fixed order. The first
 * match wins, an error matching none is internal, and the message is passed on unchanged.
 */
#include "rpc/rpc.h"

#include "runtime/errors.h"

namespace halvo::rpc {

protocol::Error perr(const Error& err) {
  std::string_view code = protocol::kCodeInternal;
  if (Is(err, runtime::ErrNotFound)) {
    code = protocol::kCodeNotFound;
  } else if (Is(err, runtime::ErrNotSupported)) {
    code = protocol::kCodeNotSupported;
  } else if (Is(err, runtime::ErrUnavailable)) {
    code = protocol::kCodeUnavailable;
  } else if (Is(err, runtime::ErrInvalidSpec) || Is(err, runtime::ErrInvalidTransition)) {
    code = protocol::kCodeInvalid;
  } else if (IsDeadlineExceeded(err)) {
    code = protocol::kCodeTimeout;
  }
  return protocol::Error{std::string(code), err.Message()};
}

}  // namespace halvo::rpc
