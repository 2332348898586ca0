// Unpacking archives (zip, tar.gz/tgz, tar) into a directory.
//
// Archives come from the network and are treated as hostile: every entry
// must land inside the destination, links may only point inside it (judged
// against the links already there, so that a chain cannot lead out), no
// entry is ever written through a link (one the archive made or one that
// was there before), and the entry count and the bytes written are bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "files/confinement.h"

namespace halvo::files {

inline constexpr std::size_t kMaxArchiveEntries = 200000;
inline constexpr std::uint64_t kExtractBudget = std::uint64_t{8} << 30;

// The place of an entry below the destination, as a cleaned relative path
// ("." for the destination itself). Fails with "archive entry has an empty
// name" or "archive entry %q escapes the destination" for names that are
// absolute, start with a backslash, or climb out with "..", and for names
// more than kMaxTreeDepth levels deep (tree_walk.h).
Result<std::string> SafeJoin(std::string_view name);

// Unpacks the archive at `archive` into the directory `dest`, created when
// missing. The
// regular files together may write less than `budget` bytes. Stops at the
// first failure, leaving what was written.
Result<void> UnpackArchive(const Context& ctx, const CheckedPath& archive, const CheckedPath& dest,
                           std::uint64_t budget = kExtractBudget);

// Unpacks the archive path (chosen by its name: .zip, .tar.gz or .tgz,
// .tar) into dest, or beside the archive when dest is empty; dest must pass
// the write check.
Result<void> ExtractArchive(const Context& ctx, std::string_view path, std::string_view dest,
                            std::uint64_t budget = kExtractBudget);

}  // namespace halvo::files
