// The small files of a daemon's directory, read whole and replaced whole.
//
// Replacing: the text goes to a temporary file in the same directory, which is synced and renamed over
// the old one, and the directory is synced too, so a crash at any moment
// leaves either the old content or the new one, never a part of either.
//
// Thread-safe as far as the file system is: two writers of the same file
// each leave a whole file, the later rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::daemon {

// Writes text as dir/name with the given mode. Fails with the system error
// of the step that failed ("create ...", "write: ...", "rename ..."); no
// temporary file is left then.
Result<void> replaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view text, mode_t mode);

// Reads at most max + 1 bytes of path, so that a caller can tell a file
// larger than max without reading all of it. Fails with the system error
// ("open <path>: ...", "read <path>: ...", errno kept).
Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t max);

}  // namespace halvo::daemon
