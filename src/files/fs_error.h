// How the file manager's operations fail.
//
// A failure of the file system itself keeps its errno (SysErr), so a caller
// can ask "was it missing? did it exist already? was it not allowed?". A
// request the file manager turns down before touching anything (a path
// outside the granted roots, a bad mode text, a file too large to write)
// wraps kErrRefused; its text is the refusal alone. Removing a directory
// that still has entries wraps kErrNotEmpty and, unlike other failures,
// carries no errno: it is an ordinary failure, not "already exists".
//
// The errors are plain values, safe to share between threads.
#pragma once

#include <string_view>

#include "core/error.h"

namespace halvo::files {

// Wrapped by every request the file manager turns down.
inline const Error kErrRefused{"request refused"};
// Wrapped by the failure to remove a directory that is not empty.
inline const Error kErrNotEmpty{"directory not empty"};

// A refusal whose whole text is message.
Error Refusal(std::string_view message);

// "<what> <path>: <reason>" for errno, recognisable by its kind.
Error SysErr(std::string_view what, std::string_view path, int errnum);

}  // namespace halvo::files
