#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fd.h"

namespace halvo {
namespace {

Result<void> WriteAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Removes the temporary file unless it was renamed into place.
struct TemporaryName {
  std::string path;
  bool renamed = false;
  ~TemporaryName() {
    if (!renamed) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path dir = path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("create " + pattern, errno));
  TemporaryName tmp{std::move(pattern)};

  // mkostemp creates 0600 whatever the umask.
  if (::fchmod(fd.Get(), mode) != 0) return Fail(Error::FromErrno("chmod " + tmp.path, errno));
  if (auto r = WriteAll(fd, data); !r) return r;
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno("fsync " + tmp.path, errno));
  // Closed by hand, not by Fd, because a failing close can be the first
  // report of a write that did not reach the disk (NFS, quotas).
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno("close " + tmp.path, errno));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno("rename " + path.string(), errno));
  tmp.renamed = true;
  (void)SyncDirectory(dir);
  return Ok();
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + dir.string(), errno));
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno("fsync " + dir.string(), errno));
  return Ok();
}

}  // namespace halvo
