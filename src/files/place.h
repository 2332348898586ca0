// Acting on a checked path through descriptors.
//
// A check (confinement.h) vouches for path text at one moment; anyone who
// can write inside a root can swap a directory for a link a moment later.
// So confined operations never hand the path to the kernel whole: they walk
// from the root's descriptor one element at a time, never following a link
// (the check already followed the links it allows, so the checked path has
// none), confirm that the directory reached still lies within the root, and
// then act on the last element relative to that directory.
//
// Unconfined paths are used as named: the walk follows links.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "files/confinement.h"
#include "platform/fd.h"

namespace halvo::files {

// The directory that holds a path's last element, and that element.
struct Parent {
  Fd dir;               // an O_PATH descriptor of the directory
  std::string name;     // the last element; "." for "/"
  std::string path;     // the whole path, for messages
  bool follow = false;  // whether the last element may be a link to follow
};

// Opens the directory holding p. With create_missing, missing directories
// on the way are created with dir_mode (less the umask). Fails with the
// system error of the element that could not be opened; a link met on a
// confined walk fails as "not a directory".
Result<Parent> OpenParent(const CheckedPath& p, bool create_missing = false, mode_t dir_mode = 0755);

// Opens the directory `name` inside dir (O_PATH unless flags say otherwise),
// without following a link unless follow; with create, makes it first
// (mode less the umask) when missing. path names it in messages.
Result<Fd> OpenDirAt(int dir, const std::string& name, std::string_view path, bool follow, bool create = false,
                     mode_t mode = 0755, int flags = O_PATH);

// openat(dir, name, flags) with close-on-exec, O_NOFOLLOW unless follow.
Result<Fd> OpenAt(int dir, const std::string& name, std::string_view path, int flags, bool follow, mode_t mode = 0);
inline Result<Fd> OpenAt(const Parent& p, int flags, mode_t mode = 0) {
  return OpenAt(p.dir.Get(), p.name, p.path, flags, p.follow, mode);
}

// A file opened by OpenFile, with its facts as opened.
struct OpenedFile {
  Fd fd;
  struct stat st;
};

// What OpenFile accepts besides a regular file.
enum OpenAllow : unsigned {
  kRegularOnly = 0,
  kAllowDirectory = 1,
  // Devices: a block device ends where the device does; a character device
  // may never end (/dev/zero), so only a caller that reads no more than the
  // size stat reports (0) may take one.
  kAllowBlockDevice = 2,
  kAllowCharDevice = 4,
};

// openat as OpenAt does, but never waiting inside open(): a FIFO would hold
// the caller there until a peer came, out of reach of cancellation. The
// file is opened with O_NONBLOCK, examined, and refused unless it is a
// regular file or a kind allow names ("<path>: not a regular file", a
// refusal); the descriptor returned blocks as usual.
Result<OpenedFile> OpenFile(int dir, const std::string& name, std::string_view path, int flags, bool follow,
                            mode_t mode = 0, unsigned allow = kRegularOnly);
inline Result<OpenedFile> OpenFile(const Parent& p, int flags, mode_t mode = 0, unsigned allow = kRegularOnly) {
  return OpenFile(p.dir.Get(), p.name, p.path, flags, p.follow, mode, allow);
}

// Clears O_NONBLOCK on a descriptor opened with it only so that open()
// could not wait.
Result<void> MakeBlocking(int fd, std::string_view path);

// A fresh "<prefix>N" (N a random decimal number) in the parent's directory,
// created exclusively with mode (less the umask), and its name.
Result<std::pair<Fd, std::string>> CreateTemporary(const Parent& parent, std::string_view prefix, mode_t mode);

// Makes a rename into the parent's directory durable. A failure is not
// reported: it comes after the rename, which has happened by then.
void SyncParent(const Parent& parent);

// Facts of name in dir, not following a link.
Result<struct stat> StatAt(int dir, const std::string& name, std::string_view path);

// Fails unless the descriptor's current location lies within root
// ("<path>: moved outside the directories this access covers"); "/"
// contains everything.
Result<void> ConfirmWithin(int fd, std::string_view root, std::string_view path);

// Changes the mode of what fd (an O_PATH descriptor of anything but a link)
// refers to.
Result<void> ChmodFd(int fd, mode_t mode, std::string_view path);

}  // namespace halvo::files

namespace halvo::files {

// The names in the directory dir (any descriptor of it, O_PATH included),
// without "." and "..", sorted in ascending byte order.
Result<std::vector<std::string>> ListNames(int dir, std::string_view path);

// Closes fd and reports a failure of the close ("close <path>: ...").
Result<void> CloseChecked(Fd fd, std::string_view path);

// Writes all of data to fd ("write <path>: ...").
Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace halvo::files

namespace halvo::files {

// Fails with "<what>: File exists" when name in dir is a directory: a file
// renamed onto a directory, even an empty one, counts as already existing.
Result<void> RefuseDirectory(int dir, const std::string& name, std::string_view what);

}  // namespace halvo::files
