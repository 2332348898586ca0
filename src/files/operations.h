// The file manager's operations on the host's files: browse, read, write,
// create, copy, move, change modes, delete.
//
// Each takes the request's context (for its granted roots and for
// cancellation of long walks) and checks every path first; a failed check
// is returned unchanged and nothing is touched. File-system failures come
// back through fsErr. None rolls back: a walk that fails half-way leaves
// what it had done. Safe for concurrent use; they share no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "files/fs_error.h"
#include "protocol/fs_records.h"

namespace halvo::files {

inline constexpr std::int64_t kDefaultReadBytes = 10 * 1024 * 1024;
inline constexpr std::int64_t kMaxReadBytes = 24 * 1024 * 1024;
inline constexpr std::size_t kMaxWriteBytes = 24 * 1024 * 1024;
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr mode_t kDirMode = 0755;

WireResult<protocol::FSListResult> list(const Context& ctx, const protocol::FSListParams& p);
WireResult<protocol::FSEntry> stat(const Context& ctx, const protocol::FSStatParams& p);
WireResult<protocol::FSReadResult> read(const Context& ctx, const protocol::FSReadParams& p);
WireResult<void> write(const Context& ctx, const protocol::FSWriteParams& p);
WireResult<void> mkdir(const Context& ctx, const protocol::FSMkdirParams& p);
WireResult<void> rename(const Context& ctx, const protocol::FSRenameParams& p);
WireResult<void> create(const Context& ctx, const protocol::FSCreateParams& p);
WireResult<void> copy(const Context& ctx, const protocol::FSCopyParams& p);
WireResult<void> chmod(const Context& ctx, const protocol::FSChmodParams& p);
WireResult<void> remove(const Context& ctx, const protocol::FSDeleteParams& p);

// "644", "0755", "0o4755" -> the mode; nothing for anything that is not
// octal digits (after an optional "0o") worth at most 07777.
std::optional<mode_t> parseMode(std::string_view text);

}  // namespace halvo::files
