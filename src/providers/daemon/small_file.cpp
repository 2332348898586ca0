#include "providers/daemon/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace halvo::daemon {
namespace {

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The directory entry of the rename must reach the disk too, or a crash
// could bring back the old file (or none) after the new one was reported
// written.
void syncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> replaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view text,
                         mode_t mode) {
  std::string tmp = (dir / ("." + std::string(name) + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create " + tmp, errno));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemp creates 0600 whatever the umask.
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (auto r = writeAll(fd, text); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno("fsync " + tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close " + tmp, err));
  }
  const std::string target = (dir / name).string();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename " + target, err));
  }
  syncDir(dir);
  return Ok();
}

Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::string text;
  char buf[8192];
  while (text.size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > max + 1) text.resize(max + 1);
  return text;
}

}  // namespace halvo::daemon
