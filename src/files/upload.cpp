#include "files/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "files/confinement.h"
#include "files/fs_error.h"
#include "files/path.h"

namespace halvo::files {
Result<std::unique_ptr<Upload>> Upload::Begin(const Context& ctx, std::string_view path, std::uint32_t mode) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return Fail(c.error());
  auto parent = OpenParent(*c, true);
  if (!parent) return Fail(parent.error());
  auto temp = CreateTemporary(*parent, ".halvo-upload-", 0600);
  if (!temp) return Fail(temp.error());
  // Only an absent mode means 644: one holding nothing but special bits
  // asks for no permissions at all.
  const mode_t final_mode = mode != 0 ? (mode & 0777) : 0644;
  return std::unique_ptr<Upload>(
      new Upload(std::move(*parent), std::move(temp->first), std::move(temp->second), c->path, final_mode));
}

Upload::Upload(Parent parent, Fd fd, std::string temp_name, std::string path, mode_t mode)
    : parent_(std::move(parent)),
      fd_(std::move(fd)),
      temp_name_(std::move(temp_name)),
      temp_path_(JoinPath(DirName(path), temp_name_)),
      path_(std::move(path)),
      mode_(mode) {}

Upload::~Upload() {
  if (!committed_) (void)::unlinkat(parent_.dir.Get(), temp_name_.c_str(), 0);
}

Result<void> Upload::Append(std::string_view bytes) { return Append(std::span<const std::string_view>(&bytes, 1)); }

Result<void> Upload::Append(std::span<const std::string_view> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  std::uint64_t total = 0;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    left.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    total += piece.size();
  }
  std::size_t at = 0;  // the first piece not wholly written
  while (at < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd_.Get(), &left[at], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", temp_path_, errno));
    }
    for (; n > 0 && static_cast<std::size_t>(n) >= left[at].iov_len; ++at) n -= static_cast<ssize_t>(left[at].iov_len);
    if (n > 0) {
      left[at].iov_base = static_cast<char*>(left[at].iov_base) + n;
      left[at].iov_len -= static_cast<std::size_t>(n);
    }
  }
  written_ += total;
  // Commit waits until the content is on the disk. Starting the disk
  // writes of every few MiB as they arrive, without waiting for them,
  // lets the disk work while the rest comes in, so little is left for
  // that wait. A failure here is reported by Commit's sync.
  if (written_ - writeback_from_ >= kWritebackStep) {
    (void)::sync_file_range(fd_.Get(), static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }
  return Ok();
}

Result<void> Upload::Commit() {
  if (::fchmod(fd_.Get(), mode_) != 0) return Fail(SysErr("chmod", temp_path_, errno));
  // On the disk before the rename, so that a crash after it finds the whole
  // content under the target's name, never an empty file.
  if (::fsync(fd_.Get()) != 0) return Fail(SysErr("fsync", temp_path_, errno));
  if (auto r = CloseChecked(std::move(fd_), temp_path_); !r) return r;
  const std::string what = fmt::format("rename {} {}", temp_path_, path_);
  if (auto r = RefuseDirectory(parent_.dir.Get(), parent_.name, what); !r) return r;
  if (::renameat(parent_.dir.Get(), temp_name_.c_str(), parent_.dir.Get(), parent_.name.c_str()) != 0) {
    return Fail(Error::FromErrno(what, errno));
  }
  committed_ = true;
  SyncParent(parent_);
  return Ok();
}

}  // namespace halvo::files
