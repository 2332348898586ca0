#include "providers/compose/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/atomic_file.h"

namespace halvo::compose {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirMode = 0755;

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, const std::string& content) {
  mode_t mode = kNewFileMode;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return ReplaceFile(path, content, mode);
}

Result<void> MakeDirs(const std::string& dir) {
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

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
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
