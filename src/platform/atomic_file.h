// Files replaced whole, and directory entries made durable.
//
// ReplaceFile writes the new content to a temporary file in the target's
// own directory (a rename is atomic only within one file system), syncs
// it, renames it over the target and syncs the directory, so a crash or a
// full disk at any moment leaves either the old content or the new one,
// never a part of either.
//
// Thread-safe as far as the file system is: two writers of the same file
// each leave a whole file, the later rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace halvo {

// Replaces path with data, created with the given mode (the umask does not
// apply). The temporary file is "<dir>/.<name>.XXXXXX". Fails with the
// system error of the step that failed: "create <temporary>: ...",
// "chmod <temporary>: ...", "write: ...", "fsync <temporary>: ...",
// "close <temporary>: ...", "rename <path>: ..." (errno kept); the old file
// is untouched and no temporary file is left then. The directory must
// exist. A failure to sync the directory after the rename is not reported:
// the file has been replaced by then, and saying otherwise would be wrong.
Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Makes the directory's entries (a rename into it, a new or removed file)
// durable: without it a crash could bring back the old file, or none, after
// a replacement was reported done. Fails with "open <dir>: ..." or
// "fsync <dir>: ..." (errno kept).
Result<void> SyncDirectory(const std::filesystem::path& dir);

}  // namespace halvo
