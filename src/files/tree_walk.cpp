#include "files/tree_walk.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "files/fs_error.h"
#include "files/name_text.h"
#include "files/place.h"

namespace halvo::files {

Error TooDeep(std::string_view what) {
  return Error(fmt::format("{} is more than {} levels deep", what, kMaxTreeDepth));
}

DirStack::DirStack(int top, std::string_view path) : path_(path) {
  struct stat st {};
  // An identity that never matches only makes a later reopen of the top
  // fail; the top itself is never let go, so it is never reopened.
  if (::fstat(top, &st) != 0) st = {};
  levels_.push_back(Level{top, Fd(), st.st_dev, st.st_ino, path_.size(), {}});
}

const std::string& DirStack::PathOf(std::string_view name) {
  path_.resize(levels_.back().path_len);
  // Only "/" ends in a slash: a cleaned path has no trailing one.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  path_ += name;
  return path_;
}

Result<void> DirStack::Push(Fd dir, std::string_view name) {
  const std::string& path = PathOf(name);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Fail(SysErr("stat", path, errno));
  const int fd = dir.Get();
  levels_.push_back(Level{fd, std::move(dir), st.st_dev, st.st_ino, path.size(), std::string(name)});
  // Let go of the one that just left the held window (never the top).
  if (levels_.size() > kHeldDirs + 1) {
    Level& old = levels_[levels_.size() - 1 - kHeldDirs];
    if (old.owned) {
      old.owned.Reset();
      old.fd = -1;
    }
  }
  return Ok();
}

Result<void> DirStack::Pop() {
  const std::size_t up = levels_.size() - 2;
  if (levels_[up].fd < 0) {
    auto fd = Reopen(up);
    if (!fd) return Fail(fd.error());
    levels_[up].fd = fd->Get();
    levels_[up].owned = std::move(*fd);
  }
  levels_.pop_back();
  path_.resize(levels_.back().path_len);
  return Ok();
}

Result<Fd> DirStack::Reopen(std::size_t at) {
  const Level& want = levels_[at];
  const auto same = [&](int fd, const Level& level) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
  };
  // Its child, still open, leads back up unless it was moved out of it.
  Fd dir(::openat(levels_[at + 1].fd, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir && same(dir.Get(), want)) return dir;
  // Else down again from the nearest one still open (the top at worst),
  // by name, each directory on the way the one met before.
  std::size_t from = at - 1;
  while (levels_[from].fd < 0) --from;
  int parent = levels_[from].fd;
  for (std::size_t i = from + 1; i <= at; ++i) {
    Fd next(::openat(parent, levels_[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || !same(next.Get(), levels_[i])) {
      return Fail(Error(
          fmt::format("{}: moved during the walk", PathText(std::string_view(path_).substr(0, levels_[i].path_len)))));
    }
    dir = std::move(next);
    parent = dir.Get();
  }
  return dir;
}

Result<void> WalkTree(const Context& ctx, int top, std::string_view path, TreeVisitor& visitor, bool skip_vanished) {
  // The names still to visit in each directory on the way down.
  struct Pending {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  DirStack dirs(top, path);
  std::vector<Pending> pending;
  auto names = ListNames(top, path);
  if (!names) return Fail(names.error());
  pending.push_back(Pending{std::move(*names)});
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    Pending& here = pending.back();
    if (here.next == here.names.size()) {
      pending.pop_back();
      if (pending.empty()) return Ok();
      const Pending& up = pending.back();
      const std::string& name = up.names[up.next - 1];
      if (auto r = dirs.Pop(); !r) return r;
      if (auto r = visitor.Leave(dirs.Dir(), name, dirs.PathOf(name)); !r) return r;
      continue;
    }
    const std::string& name = here.names[here.next++];
    const std::string& entry_path = dirs.PathOf(name);
    const std::size_t depth = dirs.Depth() + 1;
    if (depth > kMaxTreeDepth) return Fail(TooDeep(PathText(path)));
    struct stat st {};
    if (::fstatat(dirs.Dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && skip_vanished) continue;
      return Fail(SysErr("lstat", entry_path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto r = visitor.Enter(TreeEntry{dirs.Dir(), name, entry_path, st, -1, depth}); !r) return r;
      continue;
    }
    auto dir = OpenDirAt(dirs.Dir(), name, entry_path, false);
    if (!dir) return Fail(dir.error());
    if (auto r = visitor.Enter(TreeEntry{dirs.Dir(), name, entry_path, st, dir->Get(), depth}); !r) return r;
    auto below = ListNames(dir->Get(), entry_path);
    if (!below) return Fail(below.error());
    if (auto r = dirs.Push(std::move(*dir), name); !r) return r;
    pending.push_back(Pending{std::move(*below)});
  }
}

}  // namespace halvo::files
