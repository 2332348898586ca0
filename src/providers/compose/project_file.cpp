#include "providers/compose/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace halvo::compose {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirMode = 0755;

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, const std::string& content) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  mode_t mode = kNewFileMode;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create " + tmp, errno));
  const auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemp creates 0600 whatever the umask.
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (auto r = writeAll(fd, content); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno("fsync " + tmp, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename " + path, err));
  }
  // The new directory entry must reach the disk too, or a crash could bring
  // back the old file after the new one was reported written.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<void> makeDirs(const std::string& dir) {
  std::filesystem::path so_far;
  for (const auto& part : std::filesystem::path(dir)) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), kDirMode) == 0 || errno == EEXIST) continue;
    return Fail(Error::FromErrno("mkdir " + so_far.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  return Ok();
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) < limit;
  // A file that grew past the limit since fstat still counts as too large.
  char buf[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= limit) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace halvo::compose
