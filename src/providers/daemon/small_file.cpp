/*
 * Reads a file into a string, keeping at most one byte beyond the caller's limit as the sign that
 * the file is too large.
 */
#include "providers/daemon/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvo::daemon {

Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::string text;
  char buf[8192];
  while (text.size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read can overshoot: with max 4096, one read of a 10000-byte file brings 8192 bytes, cut here
  // to 4097.
  if (text.size() > max + 1) text.resize(max + 1);
  return text;
}

}  // namespace halvo::daemon
