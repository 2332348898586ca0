// Small files the agent keeps for itself (a daemon's spec and run record, a
// Compose project's file), read whole with a bound, and the directories
// that hold them.
//
// A reader never blocks on what stands in a file's place: the file is
// opened without waiting (a FIFO would otherwise hold the caller until
// somebody opened it for writing) and anything but a regular file is
// refused.
//
// Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace halvo {

// Reads at most max + 1 bytes of path, so that a caller can tell a file
// larger than max without reading all of it. Fails with the system error
// ("open <path>: ...", "read <path>: ...", errno kept), and with
// "<path>: not a regular file" for a directory, FIFO, socket or device.
Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max);

// Creates dir and whatever of its parents is missing, each with mode (less
// the umask), as "mkdir -p" does. Fails with "mkdir <dir>: ..." (errno
// kept), ENOTDIR when something that is not a directory stands in the way.
Result<void> MakeDirectories(const std::filesystem::path& dir, mode_t mode);

}  // namespace halvo
