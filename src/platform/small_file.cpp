/*
 * Reads a regular file into memory up to a bound, and creates a directory path one component at a
 * time, both reporting failures with the path concerned.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace halvo {

Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno("open " + path.string(), errno));
  struct stat st {};
  // Checking the open descriptor rather than the path means the file checked is the one read.
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path.string() + ": not a regular file"));
  std::string text;
  char buf[8192];
  while (text.size() <= max) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read " + path.string(), errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The last chunk can overshoot: with max 10000, two full reads give 16384 bytes, cut to 10001.
  if (text.size() > max + 1) text.resize(max + 1);
  return text;
}

Result<void> MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // EEXIST is accepted whatever stands there; a non-directory makes the next mkdir fail with
    // ENOTDIR or, as the last component, is caught below. stat follows links, so a symlink to a
    // directory passes.
    if (::mkdir(so_far.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Fail(Error::FromErrno("mkdir " + so_far.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir " + dir.string(), ENOTDIR));
  return Ok();
}

}  // namespace halvo
