// Wire errors of the file manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/envelope.h"

namespace halvo::files {

// What a file handler returns: a value or the wire error to answer with.
template <class T>
using WireResult = std::expected<T, protocol::Error>;

// A file-system failure as the control plane sees it: rpc::fsErr, the
// error's full text with a code chosen by the kind of failure found anywhere
// in its chain (never by its text).
protocol::Error fsErr(const Error& err);

// An "invalid" wire error with this message.
protocol::Error invalid(std::string_view message);

// "<what> <path>: <reason>" for errno, recognisable by its kind.
Error sysErr(std::string_view what, std::string_view path, int errnum);

}  // namespace halvo::files
