#include "platform/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace halvo {
namespace {

Error SysErr(std::string_view what, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", what, path), errnum);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Closed by hand, not by Fd, because a failing close can be the first
// report of a write that did not reach the disk (NFS, quotas).
Result<void> CloseChecked(Fd fd, std::string_view path) {
  if (::close(fd.Release()) != 0) return Fail(SysErr("close", path, errno));
  return Ok();
}

// File systems whose files are interfaces of the kernel: a file there
// cannot be replaced, only written.
bool IsKernelFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;  // cannot tell: take the safe way
  constexpr std::array<unsigned long, 17> kKernel = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,   CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
      DEBUGFS_MAGIC,      TRACEFS_MAGIC, SECURITYFS_MAGIC,   SELINUX_MAGIC,
      SMACK_MAGIC,        BPF_FS_MAGIC,  PSTOREFS_MAGIC,     EFIVARFS_MAGIC,
      DEVPTS_SUPER_MAGIC, NSFS_MAGIC,    BINFMTFS_MAGIC,     0x62656570 /* configfs */,
      0x65735543 /* fusectl */};
  for (unsigned long m : kKernel) {
    if (static_cast<unsigned long>(fs.f_type) == m) return true;
  }
  return false;
}

// Whether the file is the root of a mount, or lies on another mount than
// its directory: a rename onto it fails (EBUSY, EXDEV) or would hide it.
bool IsOnOwnMount(int file, int dir) {
  struct statx f {
  }, d{};
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_MNT_ID;
  if (::statx(file, "", AT_EMPTY_PATH, kMask, &f) != 0 || ::statx(dir, "", AT_EMPTY_PATH, kMask, &d) != 0) {
    return true;
  }
  if ((f.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (f.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return true;
  }
  if ((f.stx_mask & STATX_MNT_ID) != 0 && (d.stx_mask & STATX_MNT_ID) != 0 && f.stx_mnt_id != d.stx_mnt_id) return true;
  return f.stx_dev_major != d.stx_dev_major || f.stx_dev_minor != d.stx_dev_minor;
}

// Whether any other open file description refers to the file: a write
// lease is granted only when there is none. Released at once, so that an
// open racing with the test waits for no more than these two calls. A file
// system without leases cannot tell, which counts as held open.
bool IsHeldOpen(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return true;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

struct Xattr {
  std::string name;
  std::string value;
};

// The file's extended attributes, or nothing when they cannot be read
// whole. A file system without them gives an empty list.
std::optional<std::vector<Xattr>> ReadXattrs(int fd) {
  std::string names;
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<Xattr>{};
      return std::nullopt;
    }
    names.resize(static_cast<std::size_t>(n));
    const ssize_t m = n == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (m >= 0) {
      names.resize(static_cast<std::size_t>(m));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // grown meanwhile: again
  }
  std::vector<Xattr> out;
  for (std::size_t i = 0; i < names.size();) {
    const std::size_t end = names.find('\0', i);
    Xattr x{names.substr(i, end - i), {}};
    i = end == std::string::npos ? names.size() : end + 1;
    for (;;) {
      const ssize_t n = ::fgetxattr(fd, x.name.c_str(), nullptr, 0);
      if (n < 0) return std::nullopt;
      x.value.resize(static_cast<std::size_t>(n));
      const ssize_t m = n == 0 ? 0 : ::fgetxattr(fd, x.name.c_str(), x.value.data(), x.value.size());
      if (m >= 0) {
        x.value.resize(static_cast<std::size_t>(m));
        break;
      }
      if (errno != ERANGE) return std::nullopt;
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Whether fd could be given exactly these attributes. One the new file got
// by itself and the old one lacks (an ACL inherited from the directory's
// default) goes. The file capability is set last: a change of owner after
// it would clear it again.
bool CopyXattrs(int fd, const std::vector<Xattr>& xattrs) {
  auto own = ReadXattrs(fd);
  if (!own) return false;
  for (const auto& x : *own) {
    bool kept = false;
    for (const auto& want : xattrs) kept = kept || want.name == x.name;
    if (!kept && ::fremovexattr(fd, x.name.c_str()) != 0) return false;
  }
  for (int capability_pass = 0; capability_pass < 2; ++capability_pass) {
    for (const auto& x : xattrs) {
      if ((x.name == "security.capability") != (capability_pass == 1)) continue;
      if (::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0) return false;
    }
  }
  return true;
}

// The file to write once a link at the target's name has been followed:
// its directory and its name there.
struct Located {
  Fd dir_owned;  // set when the file lies elsewhere than the target's dir
  int dir = -1;
  std::string name;
  std::string path;
  std::optional<struct stat> st;  // nothing when the file does not exist
};

// Finds the file the target names; nothing means "write in place" (a link
// to a missing file, one that cannot be followed to a place a temporary
// file can go).
Result<std::optional<Located>> Locate(const WholeWrite& t) {
  Located out;
  out.dir = t.dir;
  out.name = t.name;
  out.path = t.path;
  struct stat st {};
  if (::fstatat(t.dir, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return Fail(SysErr("lstat", t.path, errno));
  }
  out.st = st;
  if (!S_ISLNK(st.st_mode)) return out;
  if (!t.follow) return std::nullopt;
  Fd target(::openat(t.dir, t.name.c_str(), O_PATH | O_CLOEXEC));
  if (!target) return std::nullopt;
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", target.Get()).c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/' || ::fstat(target.Get(), &st) != 0) return std::nullopt;
  const std::string real(buf, static_cast<std::size_t>(n));
  const auto slash = real.rfind('/');
  const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
  out.dir_owned = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir_owned) return std::nullopt;
  out.dir = out.dir_owned.Get();
  out.name = real.substr(slash + 1);
  out.path = real;
  out.st = st;
  return out;
}

// Removes a temporary file unless it was renamed into place.
struct Temporary {
  int dir;
  std::string name;
  bool renamed = false;
  ~Temporary() {
    if (!renamed) (void)::unlinkat(dir, name.c_str(), 0);
  }
};

// A fresh ".halvo-write-N" in dir, created exclusively with mode.
Result<std::pair<Fd, std::string>> CreateTemporary(int dir, const std::string& near, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format(".halvo-write-{}", rng() % 10000000000000000000ull);
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{Fd(fd), std::move(name)};
    if (errno != EEXIST || attempt == 100) return Fail(SysErr("create", near, errno));
  }
}

bool FallsBackInPlace(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENOTSUP; }

// The replacement. Nothing means it could not be done without changing
// more than the content, and nothing was changed.
Result<bool> Replace(const WholeWrite& t, const Located& at, std::string_view data) {
  const bool exists = at.st.has_value();
  std::vector<Xattr> xattrs;
  if (exists) {
    const struct stat& st = *at.st;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    Fd file(::openat(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return false;
    struct stat now {};
    if (::fstat(file.Get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return false;
    if (IsKernelFileSystem(file.Get()) || IsOnOwnMount(file.Get(), at.dir) || IsHeldOpen(file.Get())) return false;
    auto read = ReadXattrs(file.Get());
    if (!read) return false;
    xattrs = std::move(*read);
  } else if (IsKernelFileSystem(at.dir)) {
    return false;
  }

  const mode_t new_mode = t.new_mode & 07777;
  auto temp = CreateTemporary(at.dir, at.path, exists ? 0600 : new_mode);
  if (!temp) {
    if (FallsBackInPlace(temp.error().Errno()) || temp.error().Errno() == ENOENT) return false;
    return Fail(temp.error());
  }
  Temporary guard{at.dir, temp->second};
  Fd& fd = temp->first;
  const std::string& where = at.path;
  if (auto r = WriteAll(fd.Get(), data, where); !r) return Fail(r.error());
  if (::fsync(fd.Get()) != 0) return Fail(SysErr("fsync", where, errno));
  // Owner first: a change of owner clears the set-user-ID and set-group-ID
  // bits and the file capability, which the mode and the attributes then
  // put back.
  mode_t mode = new_mode;
  if (exists) {
    struct stat own {};
    if (::fstat(fd.Get(), &own) != 0) return Fail(SysErr("stat", where, errno));
    if ((own.st_uid != at.st->st_uid || own.st_gid != at.st->st_gid) &&
        ::fchown(fd.Get(), at.st->st_uid, at.st->st_gid) != 0) {
      return false;
    }
    if (!t.force_mode) mode = at.st->st_mode & 07777;
  }
  if ((exists || !t.umask_applies) && ::fchmod(fd.Get(), mode) != 0) {
    if (FallsBackInPlace(errno)) return false;
    return Fail(SysErr("chmod", where, errno));
  }
  if (!CopyXattrs(fd.Get(), xattrs)) return false;
  if (auto r = CloseChecked(std::move(fd), where); !r) return Fail(r.error());
  if (::renameat(at.dir, guard.name.c_str(), at.dir, at.name.c_str()) != 0) {
    const int err = errno;
    if (err == EBUSY || err == EXDEV || FallsBackInPlace(err)) return false;
    return Fail(SysErr("rename", where, err));
  }
  guard.renamed = true;
  // The O_PATH descriptor cannot be synced itself; its entry in /proc opens
  // the very directory again. A failure after the rename is not reported.
  (void)SyncDirectory(at.dir == AT_FDCWD ? std::string(".") : fmt::format("/proc/self/fd/{}", at.dir));
  return true;
}

// Truncates and writes the file itself (created with the new mode when
// missing). Not waiting in open(): a FIFO without a reader fails with ENXIO.
Result<void> WriteInPlace(const WholeWrite& t, std::string_view data) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
  if (!t.follow) flags |= O_NOFOLLOW;
  Fd fd(::openat(t.dir, t.name.c_str(), flags, t.new_mode & 07777));
  if (!fd) return Fail(SysErr("open", t.path, errno));
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Fail(SysErr("fcntl", t.path, errno));
  if (t.force_mode && ::fchmod(fd.Get(), t.new_mode & 07777) != 0) return Fail(SysErr("chmod", t.path, errno));
  if (auto r = WriteAll(fd.Get(), data, t.path); !r) return r;
  return CloseChecked(std::move(fd), t.path);
}

}  // namespace

Result<WriteWay> WriteWhole(const WholeWrite& target, std::string_view data) {
  auto at = Locate(target);
  if (!at) return Fail(at.error());
  if (*at) {
    auto replaced = Replace(target, **at, data);
    if (!replaced) return Fail(replaced.error());
    if (*replaced) return WriteWay::kReplaced;
  }
  if (auto r = WriteInPlace(target, data); !r) return Fail(r.error());
  return WriteWay::kInPlace;
}

Result<WriteWay> WriteWhole(const std::filesystem::path& path, std::string_view data, mode_t new_mode,
                            bool force_mode) {
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(SysErr("open", parent.string(), errno));
  WholeWrite t;
  t.dir = dir.Get();
  t.name = path.filename().string();
  t.path = path.string();
  t.new_mode = new_mode;
  t.force_mode = force_mode;
  return WriteWhole(t, data);
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + dir.string(), errno));
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno("fsync " + dir.string(), errno));
  return Ok();
}

}  // namespace halvo
