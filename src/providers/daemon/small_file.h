// The small files of a daemon's directory (its spec, its run record), read
// whole with a bound. They are replaced whole through ReplaceFile
// (platform/atomic_file.h).
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace halvo::daemon {

// Reads at most max + 1 bytes of path, so that a caller can tell a file
// larger than max without reading all of it. Fails with the system error
// ("open <path>: ...", "read <path>: ...", errno kept).
Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max);

}  // namespace halvo::daemon
