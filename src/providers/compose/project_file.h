// Compose files on disk.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace halvo::compose {

// Writes content over the compose file at path as the file manager writes
// (platform/atomic_file.h): replaced whole where only the content changes,
// so a crash or a full disk leaves the old file whole; written in place
// otherwise. A link is followed, so a compose.yaml linked into a repository
// updates the repository's file; an existing file keeps its owner and mode;
// a new one gets mode 0644. The directory must exist. Fails with the
// system's reason; no temporary file is left behind.
Result<void> WriteFileAtomic(const std::string& path, const std::string& content);

// A project directory's mode (less the umask).
inline constexpr mode_t kProjectDirMode = 0755;

}  // namespace halvo::compose
