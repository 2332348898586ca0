// Compose files on disk: written whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace halvo::compose {

// Replaces the file at path with content atomically: the text goes to a
// temporary file in the same directory, which is synced and renamed over
// the old file, so a crash or a full disk leaves the old file whole, never
// half of the new one. A new file gets mode 0644, an existing one keeps
// its mode. The directory must exist. Fails with the system's reason; no
// temporary file is left behind.
Result<void> WriteFileAtomic(const std::string& path, const std::string& content);

// A project directory's mode (less the umask).
inline constexpr mode_t kProjectDirMode = 0755;

}  // namespace halvo::compose
