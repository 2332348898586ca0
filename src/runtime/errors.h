// The errors by which callers recognise common runtime failures, whichever
// provider produced them.
//
// Each is one fixed value compared by identity: operations attach detail
// with WrapSuffix(kErrNotFound, "provider \"x\"") or Wrap("docker: ...", err),
// and callers test with Is(err, kErrNotFound) through any depth of wrapping.
// The agent maps each of them to one wire error code, so a provider that
// wants the control plane to see "not_found" rather than "internal" must
// wrap the right one.
#pragma once

#include "core/error.h"

namespace halvo::runtime {

// A runtime, provider type, unit, daemon or plugin runtime that does not exist.
inline const Error kErrNotFound{"runtime: not found"};
// A provider type registered twice, a daemon name in use, an engine conflict.
inline const Error kErrAlreadyExists{"runtime: already exists"};
// An optional operation a runtime lacks, or one its provider refuses.
inline const Error kErrNotSupported{"runtime: operation not supported"};
// A provider that cannot serve now: the Docker transport marks a socket it
// cannot dial with it.
inline const Error kErrUnavailable{"runtime: provider unavailable"};
// An invalid type, name, request or configuration.
inline const Error kErrInvalidSpec{"runtime: invalid spec"};
// An operation attempted in a state that does not allow it.
inline const Error kErrInvalidTransition{"runtime: invalid state transition"};

}  // namespace halvo::runtime
