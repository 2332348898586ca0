// The file manager's operations on the host's files: browse, read, write,
// create, copy, move, change modes, delete.
//
// Each takes the request's context (for its granted roots and for
// cancellation of long walks) and checks every path first; a failed check
// is returned unchanged and nothing is touched. A request turned down
// before anything is touched fails with kErrRefused; a file-system failure
// keeps its errno (fs_error.h). None rolls back: a walk that fails half-way
// leaves what it had done. Safe for concurrent use; they share no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "files/entry.h"

namespace halvo::files {

inline constexpr std::int64_t kDefaultReadBytes = 10 * 1024 * 1024;
inline constexpr std::int64_t kMaxReadBytes = 24 * 1024 * 1024;
inline constexpr std::size_t kMaxWriteBytes = 24 * 1024 * 1024;
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr mode_t kDirMode = 0755;

// A directory's entries.
struct Listing {
  // The directory as checked (cleaned; resolved when confined).
  std::string path;
  // In ascending byte order of their names.
  std::vector<Entry> entries;
};

// The leading bytes of a file.
struct FileContent {
  std::string data;
  // The size of the whole file, not of data (0 for kernel pseudo-files).
  std::int64_t size = 0;
  bool truncated = false;
};

struct WriteOptions {
  // Permission bits of a file created by the write (the nine of them; the
  // umask applies); 0 means 644. An existing file keeps its mode.
  std::uint32_t mode = 0;
  // Add to the end instead of replacing the content.
  bool append = false;
};

// The entries of the directory path, without those starting with "." unless
// show_hidden; links are listed as links.
Result<Listing> ListDirectory(const Context& ctx, std::string_view path, bool show_hidden);
// The entry of path itself, a link not followed ("/" is named "/").
Result<Entry> StatPath(const Context& ctx, std::string_view path);
// At most max_bytes of the file path; a max_bytes outside 1 to kMaxReadBytes
// means kDefaultReadBytes. Refuses a directory. before_read, if set, is
// told how many bytes are about to be read, before the buffer for them is
// made; its failure is the read's.
Result<FileContent> ReadFile(const Context& ctx, std::string_view path, std::int64_t max_bytes,
                             const std::function<Result<void>(std::size_t)>& before_read = {});
// Writes content (at most kMaxWriteBytes) to the file path, created when
// missing.
Result<void> WriteFile(const Context& ctx, std::string_view path, std::string_view content, WriteOptions options);
// Makes the directory path and missing ones above it; an existing directory
// is fine.
Result<void> MakeDirectory(const Context& ctx, std::string_view path);
// Moves from to to, replacing a file there but never a directory.
Result<void> RenamePath(const Context& ctx, std::string_view from, std::string_view to);
// Creates the empty file path (mode 644), which must not exist.
Result<void> CreateFile(const Context& ctx, std::string_view path);
// Copies the file or tree from to to: links as links, modes kept. A tree
// makes to's missing parents, with the source directory's permission bits;
// a file needs its parent to exist.
Result<void> CopyPath(const Context& ctx, std::string_view from, std::string_view to);
// Sets the mode given as octal text (ParseMode) on path, and with recursive
// on everything below a directory except links.
Result<void> ChangeMode(const Context& ctx, std::string_view path, std::string_view mode, bool recursive);
// Removes path: a file, a link or an empty directory, or with recursive a
// whole tree (then a missing path is fine). Refuses "/".
Result<void> DeletePath(const Context& ctx, std::string_view path, bool recursive);

// "644", "0755", "0o4755" -> the mode; nothing for anything that is not
// octal digits (after an optional "0o") worth at most 07777.
std::optional<mode_t> ParseMode(std::string_view text);

}  // namespace halvo::files
