// Walking directory trees of any depth on a small, fixed stack.
//
// A tree can be deeper than anyone would make it by hand: a path is limited
// to PATH_MAX, but mkdirat() relative to a directory goes on, and an archive
// names an entry 100 000 levels down in a few hundred bytes. So the walks
// (archive, download, copy, chmod, delete) keep their place in memory rather
// than on the thread's stack, and:
//  - hold a bounded number of descriptors: the deepest kHeldDirs directories
//    of the way down. One above them is reopened when the walk climbs back
//    to it, through ".." of its child (or by name from a directory still
//    held, when the child was moved away), and must be the directory it was
//    (device and inode), so that the walk goes on in the very directories
//    it went down through, as if it had held them all;
//  - build the paths they report by appending and cutting one element, so
//    that a level costs the same at any depth;
//  - check the context at every entry;
//  - refuse entries more than kMaxTreeDepth levels below where they start.
//
// Links are never followed and never entered: an entry is looked at with
// lstat semantics and a directory opened with O_NOFOLLOW.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace halvo::files {

// Deeper than any tree people make (PATH_MAX alone stops path-based tools
// near 2 000 levels), shallow enough that a walk's memory stays small: a
// level costs a few hundred bytes.
inline constexpr std::size_t kMaxTreeDepth = 131072;
// Descriptors a DirStack keeps open besides its top.
inline constexpr std::size_t kHeldDirs = 16;

// "<what> is more than 131072 levels deep".
Error TooDeep(std::string_view what);

// The directories from a walk's top down to where it is, and the path of
// that place. Not thread-safe.
class DirStack {
 public:
  // Starts in top, an open directory descriptor that the caller keeps open
  // for the stack's life, named path.
  DirStack(int top, std::string_view path);
  DirStack(const DirStack&) = delete;
  DirStack& operator=(const DirStack&) = delete;

  // The current directory (always open).
  int Dir() const { return levels_.back().fd; }
  // Levels below the top: 0 at the top.
  std::size_t Depth() const { return levels_.size() - 1; }
  // The path of name in the current directory. Valid until the next call on
  // this stack.
  const std::string& PathOf(std::string_view name);

  // Goes down into dir, which was just opened as name in Dir().
  Result<void> Push(Fd dir, std::string_view name);
  // Goes back up to the parent. Not at the top.
  Result<void> Pop();

 private:
  struct Level {
    int fd;    // -1 while let go
    Fd owned;  // empty for the top, which the caller holds
    dev_t dev;
    ino_t ino;
    std::size_t path_len;  // of path_, up to and including this directory
    std::string name;      // in the level above
  };

  // The directory of a level that was let go: through ".." of its child,
  // or, when the child was moved out of it, by name from the nearest level
  // still open. Every directory reached must be the one met on the way
  // down; otherwise it fails ("<path>: moved during the walk").
  Result<Fd> Reopen(std::size_t at);

  std::vector<Level> levels_;
  std::string path_;
};

// One entry met by WalkTree.
struct TreeEntry {
  int dir;                  // the directory holding it
  const std::string& name;  // its name there
  const std::string& path;  // its path, for messages
  const struct stat& st;    // its facts, a link not followed
  int fd;                   // a directory's own O_PATH descriptor, else -1
  std::size_t depth;        // 1 for what the top holds
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Every entry, in walk order. A directory comes before its entries, which
  // are read after Enter returns.
  virtual Result<void> Enter(const TreeEntry& entry) = 0;
  // A directory after its entries, with dir its parent again.
  virtual Result<void> Leave(int dir, const std::string& name, const std::string& path) = 0;
};

// Walks everything below the directory top (open, held by the caller,
// named path): each directory's entries in ascending byte order of their
// names, depth first. The first failure of the visitor, of looking at an
// entry ("lstat <path>: ..."), or of opening or reading a directory ends
// the walk and is returned; with skip_vanished an entry that is gone by the
// time it is looked at is passed over instead.
Result<void> WalkTree(const Context& ctx, int top, std::string_view path, TreeVisitor& visitor,
                      bool skip_vanished = false);

}  // namespace halvo::files
