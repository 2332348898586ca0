#include "files/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "files/confinement.h"
#include "files/fs_error.h"
#include "files/path.h"

namespace halvo::files {
namespace {

// A fresh ".halvo-upload-N" in the parent's directory, created exclusively
// with mode 600.
Result<std::pair<Fd, std::string>> CreateTemporary(const Parent& parent) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format(".halvo-upload-{}", rng() % 10000000000000000000ull);
    const std::string path = JoinPath(DirName(parent.path), name);
    auto fd = OpenAt(parent.dir.Get(), name, path, O_WRONLY | O_CREAT | O_EXCL, false, 0600);
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    if (!IsErrno(fd.error(), EEXIST) || attempt == 100) return Fail(fd.error());
  }
}

}  // namespace

Result<std::unique_ptr<Upload>> Upload::Begin(const Context& ctx, std::string_view path, std::uint32_t mode) {
  auto c = CleanAbsWrite(ctx, path);
  if (!c) return Fail(c.error());
  auto parent = OpenParent(*c, true);
  if (!parent) return Fail(parent.error());
  auto temp = CreateTemporary(*parent);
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

Result<void> Upload::Append(std::string_view bytes) { return WriteAll(fd_.Get(), bytes, temp_path_); }

Result<void> Upload::Commit() {
  if (::fchmod(fd_.Get(), mode_) != 0) return Fail(SysErr("chmod", temp_path_, errno));
  if (auto r = CloseChecked(std::move(fd_), temp_path_); !r) return r;
  const std::string what = fmt::format("rename {} {}", temp_path_, path_);
  if (auto r = RefuseDirectory(parent_.dir.Get(), parent_.name, what); !r) return r;
  if (::renameat(parent_.dir.Get(), temp_name_.c_str(), parent_.dir.Get(), parent_.name.c_str()) != 0) {
    return Fail(Error::FromErrno(what, errno));
  }
  committed_ = true;
  return Ok();
}

}  // namespace halvo::files
