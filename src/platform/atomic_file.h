// Files given new content whole, and directory entries made durable.
//
// WriteWhole puts new content in a file one of two ways, and chooses the
// first only where it changes nothing but the content:
//
// - Replaced: the content goes to a temporary file in the file's own
//   directory, which is synced, given the old file's owner, mode and
//   extended attributes (ACLs and file capabilities are extended attributes
//   too), and renamed over it. A crash or a full disk at any moment leaves
//   the old content or the new one, never a part of either.
// - In place: the file itself is truncated and written, as "echo > file"
//   does. Used for everything a rename would break:
//     * a file that does not exist as a regular file: a directory, a FIFO,
//       a device (the write reaches what the name stands for);
//     * a file with more than one link (the others would keep the old
//       content);
//     * a file on a kernel file system (proc, sysfs, cgroup, debugfs, ...),
//       where no temporary file can be made and every file is an interface;
//     * a mount point, or a file on another file system than its directory
//       (the bind mounts of /etc/hosts and /etc/resolv.conf in a container):
//       the rename fails with EBUSY or EXDEV, or would hide the mount;
//     * a file some process holds open (a write lease cannot be had): that
//       process would go on reading the old inode;
//     * a file whose owner, mode or extended attributes cannot be given to a
//       new file (another user's file written by an unprivileged process, a
//       security label or capability the process may not set);
//     * a directory where no new file can be made (not writable, read-only
//       bind of the file alone) and a link not to be followed.
//   A crash or full disk during an in-place write can leave a part.
//
// A check passed and a rename done are separate moments: a process that
// opens the file between them reads the old inode. Thread-safe as far as
// the file system is: two writers of one file each leave a whole file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo {

// How WriteWhole put the content in place.
enum class WriteWay { kReplaced, kInPlace };

struct WholeWrite {
  // The file: name inside the directory dir (any descriptor of it, O_PATH
  // included, or AT_FDCWD); path names it in messages.
  int dir = -1;
  std::string name;
  std::string path;
  // Whether a symbolic link at name is followed to the file it names (which
  // then gets the content, replaced or in place). Not followed, a link makes
  // the write fail with ELOOP, whatever it points to.
  bool follow = true;
  // Permission bits of a file that did not exist.
  mode_t new_mode = 0644;
  // Whether the process's umask reduces new_mode.
  bool umask_applies = false;
  // Whether an existing file ends with new_mode too, instead of its own.
  bool force_mode = false;
};

// Writes data as the whole content of the target, replaced or in place as
// the header says. Fails with the system error of the step that failed
// ("open <path>: ...", "write <path>: ...", "fsync <path>: ...", ...; errno
// kept), leaving no temporary file; a replacement that fails leaves the old
// file as it was.
Result<WriteWay> WriteWhole(const WholeWrite& target, std::string_view data);

// WriteWhole of the file at path (its directory opened following links,
// which must exist), a link at path followed.
Result<WriteWay> WriteWhole(const std::filesystem::path& path, std::string_view data, mode_t new_mode, bool force_mode);

// The agent's own files (a daemon's spec): path ends with data and exactly
// mode (the umask does not apply).
inline Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto r = WriteWhole(path, data, mode, true);
  if (!r) return Fail(r.error());
  return Ok();
}

// Makes the directory's entries (a rename into it, a new or removed file)
// durable: without it a crash could bring back the old file, or none, after
// a replacement was reported done. Fails with "open <dir>: ..." or
// "fsync <dir>: ..." (errno kept).
Result<void> SyncDirectory(const std::filesystem::path& dir);

}  // namespace halvo
