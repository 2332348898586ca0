#include "files/place.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <cerrno>
#include <climits>

#include "files/fs_error.h"
#include "files/path.h"
#include "platform/atomic_file.h"

namespace halvo::files {

// O_NOFOLLOW covers only the last element of name; links in earlier elements are still followed.
// Confined walks therefore pass single elements, and opening a whole root is followed by
// ConfirmWithin.
Result<Fd> OpenAt(int dir, const std::string& name, std::string_view path, int flags, bool follow, mode_t mode) {
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  return Fd(fd);
}

Result<OpenedFile> OpenFile(int dir, const std::string& name, std::string_view path, int flags, bool follow,
                            mode_t mode, unsigned allow) {
  auto fd = OpenAt(dir, name, path, flags | O_NONBLOCK, follow, mode);
  if (!fd) return Fail(fd.error());
  OpenedFile out{std::move(*fd), {}};
  if (::fstat(out.fd.Get(), &out.st) != 0) return Fail(SysErr("stat", path, errno));
  const mode_t m = out.st.st_mode;
  const bool allowed = S_ISREG(m) || ((allow & kAllowDirectory) != 0 && S_ISDIR(m)) ||
                       ((allow & kAllowBlockDevice) != 0 && S_ISBLK(m)) ||
                       ((allow & kAllowCharDevice) != 0 && S_ISCHR(m));
  if (!allowed) {
    return Fail(Refusal(fmt::format("{}: not a regular file", path)));
  }
  if (auto r = MakeBlocking(out.fd.Get(), path); !r) return Fail(r.error());
  return out;
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first; otherwise
// O_APPEND would be lost.
Result<void> MakeBlocking(int fd, std::string_view path) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Fail(SysErr("fcntl", path, errno));
  return Ok();
}

Result<Fd> OpenDirAt(int dir, const std::string& name, std::string_view path, bool follow, bool create, mode_t mode,
                     int flags) {
  bool existed = false;
  if (create && ::mkdirat(dir, name.c_str(), mode) != 0) {
    if (errno != EEXIST) return Fail(SysErr("mkdir", path, errno));
    existed = true;
  }
  auto fd = OpenAt(dir, name, path, flags | O_DIRECTORY, follow);
  // Something is there that the open cannot follow to a directory: a link
  // to nothing is a file in the way, as mkdir itself says.
  if (!fd && existed && IsErrno(fd.error(), ENOENT)) return Fail(SysErr("mkdir", path, EEXIST));
  return fd;
}

Result<std::pair<Fd, std::string>> CreateTemporary(const Parent& parent, std::string_view prefix, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}{}", prefix, rng() % 10000000000000000000ull);
    const std::string path = JoinPath(DirName(parent.path), name);
    auto fd = OpenAt(parent.dir.Get(), name, path, O_WRONLY | O_CREAT | O_EXCL, false, mode);
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    // Only a name already taken is worth another try, with 101 attempts in all; any other error
    // would just repeat.
    if (!IsErrno(fd.error(), EEXIST) || attempt == 100) return Fail(fd.error());
  }
}

void SyncParent(const Parent& parent) {
  // The O_PATH descriptor cannot be synced itself; its entry in /proc opens
  // the very directory again.
  (void)SyncDirectory(fmt::format("/proc/self/fd/{}", parent.dir.Get()));
}

Result<struct stat> StatAt(int dir, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysErr("lstat", path, errno));
  return st;
}

Result<void> ConfirmWithin(int fd, std::string_view root, std::string_view path) {
  if (root == "/") return Ok();
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  // The path is named, not the descriptor's link: the likely failure is a
  // path longer than PATH_MAX.
  if (n < 0 || n >= PATH_MAX) return Fail(SysErr("open", path, n < 0 ? errno : ENAMETOOLONG));
  if (!Within(std::string_view(buf, static_cast<std::size_t>(n)), root)) {
    return Fail(Error(fmt::format("{}: moved outside the directories this access covers", path)));
  }
  return Ok();
}

Result<void> ChmodFd(int fd, mode_t mode, std::string_view path) {
  // fchmod refuses O_PATH descriptors; the descriptor's own entry in /proc
  // reaches the very inode without resolving the path again.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::chmod(self.c_str(), mode) != 0) return Fail(SysErr("chmod", path, errno));
  return Ok();
}

// Three ways lead to the parent: "/" is its own parent, an unconfined path or a root itself is
// opened by name, and anything else is walked down from its root. The returned follow flag carries
// the same distinction on to the last element.
Result<Parent> OpenParent(const CheckedPath& p, bool create_missing, mode_t dir_mode) {
  if (p.path == "/") {
    auto dir = OpenAt(AT_FDCWD, "/", "/", O_PATH | O_DIRECTORY, true);
    if (!dir) return Fail(dir.error());
    return Parent{std::move(*dir), ".", "/", p.confined ? false : true};
  }
  const std::string parent = DirName(p.path);
  const std::string name = BaseName(p.path);
  // A root's parent lies outside the root, so the confined walk below could not reach it.
  if (!p.confined || p.path == p.root) {
    // Unconfined, the path is used as named. A confined root itself is only
    // ever read (the write check refuses it), and its own real path holds
    // no link.
    if (!create_missing) {
      auto dir = OpenAt(AT_FDCWD, parent, parent, O_PATH | O_DIRECTORY, true);
      if (!dir) return Fail(dir.error());
      return Parent{std::move(*dir), name, p.path, !p.confined};
    }
    // Creating needs a step per level: for "/a/b/c" it makes or opens a, then b inside it, and
    // leaves c as the name. Directories made before a failure remain.
    auto dir = OpenAt(AT_FDCWD, "/", "/", O_PATH | O_DIRECTORY, true);
    if (!dir) return Fail(dir.error());
    std::string at = "/";
    for (const auto& elem : SplitPath(RelativeTo(parent, "/"))) {
      at = JoinPath(at, elem);
      auto next = OpenDirAt(dir->Get(), elem, at, true, true, dir_mode);
      if (!next) return Fail(next.error());
      *dir = std::move(*next);
    }
    return Parent{std::move(*dir), name, p.path, true};
  }

  auto dir = OpenAt(AT_FDCWD, p.root, p.root, O_PATH | O_DIRECTORY, false);
  if (!dir) return Fail(dir.error());
  // Opening the root by its full path could have passed through a link put in place of a directory
  // above it; this catches that before anything is created.
  if (auto ok = ConfirmWithin(dir->Get(), p.root, p.root); !ok) return Fail(ok.error());
  std::string at = p.root;
  // With root "/srv" and path "/srv/a/b/x" the elements are a and b; for "/srv/x" there are none
  // and the root itself is the parent.
  for (const auto& elem : SplitPath(RelativeTo(parent, p.root))) {
    at = JoinPath(at, elem);
    auto next = OpenDirAt(dir->Get(), elem, at, false, create_missing, dir_mode);
    if (!next) return Fail(next.error());
    *dir = std::move(*next);
  }
  // A directory can be moved out of the root while the walk stands in it, and its descriptor moves
  // along, so the place reached is confirmed once more.
  if (auto ok = ConfirmWithin(dir->Get(), p.root, parent); !ok) return Fail(ok.error());
  return Parent{std::move(*dir), name, p.path, false};
}

}  // namespace halvo::files

namespace halvo::files {

Result<std::vector<std::string>> ListNames(int dir, std::string_view path) {
  // An O_PATH descriptor cannot be read, so "." is opened again. closedir then closes this new
  // descriptor and the caller's stays open.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(SysErr("open", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart. It is saved before closedir can change it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysErr("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> CloseChecked(Fd fd, std::string_view path) {
  // Release gives up ownership first, so the Fd's destructor cannot close the same number again
  // after it has been reused.
  if (::close(fd.Release()) != 0) return Fail(SysErr("close", path, errno));
  return Ok();
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", path, errno));
    }
    // write may take only part of the data, so the loop goes on with the rest. Empty data makes no
    // call at all.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace halvo::files

namespace halvo::files {

Result<void> RefuseDirectory(int dir, const std::string& name, std::string_view what) {
  struct stat st {};
  // A failed stat passes as well: a missing name is free to use, and other errors go unreported
  // here. A link to a directory is not followed and so is not refused.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno(what, EEXIST));
  }
  return Ok();
}

}  // namespace halvo::files
