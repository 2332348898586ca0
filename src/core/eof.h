// The end-of-stream indication shared by every byte source and entry stream
// (log streams, consoles, terminals, command output, file readers).
//
// Readers return it, unwrapped, when no more data will ever come; callers
// test for it with Is(err, kErrEof) and usually treat it as a clean end rather
// than a failure.
#pragma once

#include "core/error.h"

namespace halvo {

inline const Error kErrEof{"EOF"};

}  // namespace halvo
