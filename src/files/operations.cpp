#include "files/operations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "files/confinement.h"
#include "files/entry.h"
#include "files/fs_error.h"
#include "files/path.h"
#include "files/place.h"
#include "files/tree_walk.h"
#include "platform/atomic_file.h"

namespace halvo::files {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Copies one file's bytes between descriptors.
Result<void> CopyBytes(const Context& ctx, int from, int to, std::string_view from_path, std::string_view to_path) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", from_path, errno));
    }
    if (n == 0) return Ok();
    if (auto w = WriteAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n)), to_path); !w) return w;
  }
}

// Copies the file name of sdir to dname in ddir, created with mode's
// permission bits (an existing one keeps its own). Anything but a regular
// file is refused as reads refuse it: reading a named pipe or a device as
// content could block or never end. follow says whether a link at the
// destination is written through.
Result<void> CopyFile(const Context& ctx, int sdir, const std::string& name, const std::string& spath, int ddir,
                      const std::string& dname, const std::string& dpath, bool follow, mode_t mode) {
  if (!S_ISREG(mode)) return Fail(Refusal(fmt::format("{}: not a regular file", spath)));
  // Neither end may hold the copy inside open(): the source could have been
  // swapped for a FIFO since it was looked at, and one may stand in the
  // destination's place.
  auto src = OpenFile(sdir, name, spath, O_RDONLY, false);
  if (!src) return Fail(src.error());
  auto dst = OpenFile(ddir, dname, dpath, O_WRONLY | O_CREAT | O_TRUNC, follow, mode & 0777);
  if (!dst) return Fail(dst.error());
  if (auto r = CopyBytes(ctx, src->fd.Get(), dst->fd.Get(), spath, dpath); !r) return r;
  return CloseChecked(std::move(dst->fd), dpath);
}

// Copies what is not a directory: name of sdir (with the facts st) to
// dname in ddir. A link is copied as a link; the destination is never
// written through a link (one in the way of a file fails).
Result<void> CopyLeaf(const Context& ctx, int sdir, const std::string& name, const std::string& spath,
                      const struct stat& st, int ddir, const std::string& dname, const std::string& dpath) {
  if (!S_ISLNK(st.st_mode)) return CopyFile(ctx, sdir, name, spath, ddir, dname, dpath, false, st.st_mode);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(sdir, name.c_str(), target.data(), target.size());
  if (n < 0) return Fail(SysErr("readlink", spath, errno));
  target.resize(static_cast<std::size_t>(n));
  (void)::unlinkat(ddir, dname.c_str(), 0);
  if (::symlinkat(target.c_str(), ddir, dname.c_str()) != 0) {
    return Fail(Error::FromErrno(fmt::format("symlink {} {}", target, dpath), errno));
  }
  return Ok();
}

// Copies what lies below a source directory into the destination
// directory, entry by entry in walk order. A destination directory is made
// (or an existing one reused) with its source's permission bits and opened
// without following a link, so a link in the way of a directory fails.
class CopyBelow : public TreeVisitor {
 public:
  CopyBelow(const Context& ctx, int dest, std::string_view dest_path) : ctx_(ctx), dest_(dest, dest_path) {}

  Result<void> Enter(const TreeEntry& e) override {
    const std::string& dpath = dest_.PathOf(e.name);
    if (!S_ISDIR(e.st.st_mode)) return CopyLeaf(ctx_, e.dir, e.name, e.path, e.st, dest_.Dir(), e.name, dpath);
    auto dir = OpenDirAt(dest_.Dir(), e.name, dpath, false, true, e.st.st_mode & 0777);
    if (!dir) return Fail(dir.error());
    return dest_.Push(std::move(*dir), e.name);
  }
  Result<void> Leave(int, const std::string&, const std::string&) override { return dest_.Pop(); }

 private:
  const Context& ctx_;
  DirStack dest_;
};

// Copies the entry name of sdir to dname in ddir: a directory with
// everything below it. Links are copied as links and never entered; the
// destination is never written through a link (a link in the way of a
// directory or a file fails).
Result<void> CopyEntry(const Context& ctx, int sdir, const std::string& name, const std::string& spath, int ddir,
                       const std::string& dname, const std::string& dpath) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto st = StatAt(sdir, name, spath);
  if (!st) return Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return CopyLeaf(ctx, sdir, name, spath, *st, ddir, dname, dpath);
  auto dst = OpenDirAt(ddir, dname, dpath, false, true, st->st_mode & 0777);
  if (!dst) return Fail(dst.error());
  auto src = OpenDirAt(sdir, name, spath, false);
  if (!src) return Fail(src.error());
  CopyBelow below(ctx, dst->Get(), dpath);
  return WalkTree(ctx, src->Get(), spath, below);
}

// Sets the mode of everything below a directory except links, which are
// passed over (neither the link nor its target changes).
class ChmodBelow : public TreeVisitor {
 public:
  explicit ChmodBelow(mode_t mode) : mode_(mode) {}

  Result<void> Enter(const TreeEntry& e) override {
    if (S_ISLNK(e.st.st_mode)) return Ok();
    if (e.fd >= 0) return ChmodFd(e.fd, mode_, e.path);
    auto fd = OpenAt(e.dir, e.name, e.path, O_PATH, false);
    if (!fd) return Fail(fd.error());
    return ChmodFd(fd->Get(), mode_, e.path);
  }
  Result<void> Leave(int, const std::string&, const std::string&) override { return Ok(); }

 private:
  const mode_t mode_;
};

// Removes everything below a directory, never following a link: each
// directory once its entries are gone. What is gone already is fine.
class RemoveBelow : public TreeVisitor {
 public:
  Result<void> Enter(const TreeEntry& e) override {
    if (S_ISDIR(e.st.st_mode)) return Ok();
    return Remove(e.dir, e.name, e.path, 0);
  }
  Result<void> Leave(int dir, const std::string& name, const std::string& path) override {
    return Remove(dir, name, path, AT_REMOVEDIR);
  }

  static Result<void> Remove(int dir, const std::string& name, std::string_view path, int flags) {
    if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT) return Fail(SysErr("remove", path, errno));
    return Ok();
  }
};

// Removes name from dir and everything below it, never following a link.
Result<void> RemoveTree(const Context& ctx, int dir, const std::string& name, const std::string& path) {
  if (auto err = ctx.Err()) return Fail(*err);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysErr("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto sub = OpenDirAt(dir, name, path, false);
    if (!sub) return Fail(sub.error());
    RemoveBelow below;
    if (auto r = WalkTree(ctx, sub->Get(), path, below, true); !r) return r;
  }
  return RemoveBelow::Remove(dir, name, path, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Adds content to the end of the file (created with mode, less the umask,
// when missing). Not waiting in open(): a FIFO without a reader fails.
Result<void> Append(const Parent& parent, std::string_view content, mode_t mode) {
  auto fd = OpenAt(parent, O_WRONLY | O_CREAT | O_NONBLOCK | O_APPEND, mode);
  if (!fd) return Fail(fd.error());
  if (auto r = MakeBlocking(fd->Get(), parent.path); !r) return r;
  return WriteAll(fd->Get(), content, parent.path);
}

}  // namespace

std::optional<mode_t> ParseMode(std::string_view text) {
  if (text.starts_with("0o")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  // Leading zeros are fine ("000644"); the value is capped as it grows, so
  // that a long string cannot wrap around to a small mode.
  mode_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    v = std::min<mode_t>(v * 8 + static_cast<mode_t>(c - '0'), 010000);
  }
  if (v > 07777) return std::nullopt;
  return v;
}

Result<Listing> ListDirectory(const Context& ctx, std::string_view path, bool show_hidden) {
  auto c = CleanAbs(ctx, path);
  if (!c) return std::unexpected(c.error());
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  auto dir = OpenAt(*parent, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  auto names = ListNames(dir->Get(), c->path);
  if (!names) return Fail(names.error());
  Listing out{c->path, {}};
  for (const auto& n : *names) {
    if (!show_hidden && n.starts_with('.')) continue;
    const std::string entry_path = JoinPath(c->path, n);
    auto st = StatAt(dir->Get(), n, entry_path);
    if (!st) continue;  // gone meanwhile
    out.entries.push_back(MakeEntry(n, entry_path, *st));
  }
  return out;
}

Result<Entry> StatPath(const Context& ctx, std::string_view path) {
  auto c = CleanAbs(ctx, path);
  if (!c) return std::unexpected(c.error());
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  auto st = StatAt(parent->dir.Get(), parent->name, c->path);
  if (!st) return Fail(st.error());
  return MakeEntry(BaseName(c->path), c->path, *st);
}

Result<FileContent> ReadFile(const Context& ctx, std::string_view path, std::int64_t max_bytes,
                             const std::function<Result<void>(std::size_t)>& before_read) {
  auto c = CleanAbs(ctx, path);
  if (!c) return std::unexpected(c.error());
  const std::int64_t limit = max_bytes >= 1 && max_bytes <= kMaxReadBytes ? max_bytes : kDefaultReadBytes;
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  // A device reads as the size stat gives it, 0, so even an endless one
  // (/dev/zero) gives empty content at once; a FIFO or socket is refused.
  auto file = OpenFile(*parent, O_RDONLY, 0, kAllowDirectory | kAllowBlockDevice | kAllowCharDevice);
  if (!file) return Fail(file.error());
  const auto& fd = file->fd;
  const struct stat& st = file->st;
  if (S_ISDIR(st.st_mode)) return Fail(Refusal("path is a directory"));
  FileContent out;
  out.size = st.st_size;
  const std::int64_t size = S_ISREG(st.st_mode) ? std::max<std::int64_t>(st.st_size, 0) : 0;
  const auto len = static_cast<std::size_t>(std::min<std::int64_t>(limit, size));
  if (before_read) {
    if (auto ready = before_read(len); !ready) return Fail(ready.error());
  }
  out.data.resize(len);
  ssize_t n = len == 0 ? 0 : ::read(fd.Get(), out.data.data(), len);
  if (n < 0) {
    if (st.st_size > 0) return Fail(SysErr("read", c->path, errno));
    n = 0;
  }
  out.data.resize(static_cast<std::size_t>(n));
  out.truncated = n < st.st_size;
  return out;
}

Result<void> WriteFile(const Context& ctx, std::string_view path, std::string_view content, WriteOptions options) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return std::unexpected(c.error());
  if (content.size() > kMaxWriteBytes) return Fail(Refusal("content too large"));
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  // Only an absent mode means the default: one holding nothing but special
  // bits asks for no permissions at all.
  const mode_t mode = options.mode != 0 ? (options.mode & 0777) : kDefaultFileMode;
  if (options.append) return Append(*parent, content, mode);
  // Replaced whole where that changes nothing but the content, else
  // truncated and written (atomic_file.h says which file takes which way).
  WholeWrite target;
  target.dir = parent->dir.Get();
  target.name = parent->name;
  target.path = parent->path;
  target.follow = parent->follow;
  target.new_mode = mode;
  target.umask_applies = true;
  if (auto r = WriteWhole(target, content); !r) return Fail(r.error());
  return Ok();
}

Result<void> MakeDirectory(const Context& ctx, std::string_view path) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return std::unexpected(c.error());
  auto parent = OpenParent(*c, true);
  if (!parent) return Fail(parent.error());
  auto dir = OpenDirAt(parent->dir.Get(), parent->name, c->path, parent->follow, true);
  if (!dir) return Fail(dir.error());
  return Ok();
}

Result<void> RenamePath(const Context& ctx, std::string_view from_path, std::string_view to_path) {
  auto from = CleanAbsWrite(ctx, from_path);
  if (!from) return std::unexpected(from.error());
  auto to = CleanAbsWrite(ctx, to_path);
  if (!to) return std::unexpected(to.error());
  auto pf = OpenParent(*from);
  if (!pf) return Fail(pf.error());
  auto pt = OpenParent(*to);
  if (!pt) return Fail(pt.error());
  const std::string what = fmt::format("rename {} {}", from->path, to->path);
  if (auto r = RefuseDirectory(pt->dir.Get(), pt->name, what); !r) return Fail(r.error());
  if (::renameat(pf->dir.Get(), pf->name.c_str(), pt->dir.Get(), pt->name.c_str()) != 0) {
    return Fail(Error::FromErrno(what, errno));
  }
  return Ok();
}

Result<void> CreateFile(const Context& ctx, std::string_view path) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return std::unexpected(c.error());
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  auto fd = OpenAt(*parent, O_WRONLY | O_CREAT | O_EXCL, kDefaultFileMode);
  if (!fd) return Fail(fd.error());
  if (auto r = CloseChecked(std::move(*fd), c->path); !r) return Fail(r.error());
  return Ok();
}

Result<void> CopyPath(const Context& ctx, std::string_view from_path, std::string_view to_path) {
  auto from = CleanAbs(ctx, from_path);
  if (!from) return std::unexpected(from.error());
  auto to = CleanAbsWrite(ctx, to_path);
  if (!to) return std::unexpected(to.error());
  if (from->path == to->path) return Fail(Refusal("source and destination are identical"));
  if (Within(to->path, from->path)) return Fail(Refusal("cannot copy a directory into itself"));
  auto pf = OpenParent(*from);
  if (!pf) return Fail(pf.error());
  // A directory copy makes the destination's missing parents; a file copy
  // needs its parent to exist.
  auto st = StatAt(pf->dir.Get(), pf->name, from->path);
  if (!st) return Fail(st.error());
  auto pt = OpenParent(*to, S_ISDIR(st->st_mode), st->st_mode & 0777);
  if (!pt) return Fail(pt.error());
  // A file copied onto a link writes through it, unconfined, as open()
  // does; confined, the link is refused (place.h).
  if (S_ISREG(st->st_mode)) {
    if (auto r = CopyFile(ctx, pf->dir.Get(), pf->name, from->path, pt->dir.Get(), pt->name, to->path, pt->follow,
                          st->st_mode);
        !r) {
      return Fail(r.error());
    }
    return Ok();
  }
  if (S_ISDIR(st->st_mode) && pt->follow) {
    // Unconfined, a directory copied onto a link to a directory merges into
    // that directory, as mkdir -p does; never into the source itself.
    struct stat lst {};
    auto real = ResolvePath(to->path);
    if (::fstatat(pt->dir.Get(), pt->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) && real &&
        *real != to->path) {
      auto pf_real = ResolvePath(from->path);
      if (pf_real && Within(*real, *pf_real)) return Fail(Refusal("cannot copy a directory into itself"));
      auto into = OpenParent(CheckedPath{*real, "/", false});
      if (!into) return Fail(into.error());
      *pt = std::move(*into);
    }
  }
  if (auto r = CopyEntry(ctx, pf->dir.Get(), pf->name, from->path, pt->dir.Get(), pt->name, pt->path); !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<void> ChangeMode(const Context& ctx, std::string_view path, std::string_view mode_text, bool recursive) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return std::unexpected(c.error());
  auto mode = ParseMode(mode_text);
  if (!mode) return Fail(Refusal("mode must be octal, e.g. 644 or 0755"));
  auto parent = OpenParent(*c);
  if (!parent) return Fail(parent.error());
  // The path itself follows a link as chmod(2) does (unconfined; a checked
  // confined path has none left); what lies below is walked without.
  auto fd = OpenAt(*parent, O_PATH);
  if (!fd) return Fail(fd.error());
  if (auto r = ChmodFd(fd->Get(), *mode, c->path); !r) return Fail(r.error());
  struct stat st {};
  if (!recursive || ::fstat(fd->Get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  ChmodBelow below(*mode);
  if (auto r = WalkTree(ctx, fd->Get(), c->path, below); !r) return Fail(r.error());
  return Ok();
}

Result<void> DeletePath(const Context& ctx, std::string_view path, bool recursive) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return std::unexpected(c.error());
  if (c->path == "/") return Fail(Refusal("refusing to delete filesystem root"));
  auto parent = OpenParent(*c);
  if (!parent) {
    if (recursive && IsErrno(parent.error(), ENOENT)) return Ok();
    return Fail(parent.error());
  }
  if (recursive) {
    if (auto r = RemoveTree(ctx, parent->dir.Get(), parent->name, c->path); !r) return Fail(r.error());
    return Ok();
  }
  auto st = StatAt(parent->dir.Get(), parent->name, c->path);
  if (!st) return Fail(SysErr("remove", c->path, st.error().Errno()));
  if (::unlinkat(parent->dir.Get(), parent->name.c_str(), S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    // ENOTEMPTY elsewhere means a rename onto a non-empty directory ("it
    // exists already"); removing one is an ordinary failure, so its errno
    // is not passed on.
    if (err == ENOTEMPTY) return Fail(Error(SysErr("remove", c->path, err).Message(), kErrNotEmpty));
    return Fail(SysErr("remove", c->path, err));
  }
  return Ok();
}

}  // namespace halvo::files
