#include "providers/daemon/spec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace halvo::daemon {
namespace {

constexpr mode_t kSpecMode = 0640;
// A spec is a few hundred bytes; anything this large is not one of ours.
constexpr std::size_t kMaxSpecFile = 1 << 20;

Error writeError(const Error& cause) { return Wrap("daemon: write spec", cause); }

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

Result<void> writeSpecFile(const std::filesystem::path& dir, const Spec& spec) {
  auto text = encodeSpecFile(spec);
  if (!text) return Fail(writeError(text.error()));

  std::string tmp = (dir / ".spec.json.XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(writeError(Error::FromErrno("create " + tmp, errno)));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(writeError(err));
  };
  // mkostemp creates 0600 whatever the umask; the spec file is 0640.
  if (::fchmod(fd, kSpecMode) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (auto r = writeAll(fd, *text); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno("fsync " + tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(writeError(Error::FromErrno("close " + tmp, err)));
  }
  const std::string target = (dir / kSpecFileName).string();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(writeError(Error::FromErrno("rename " + target, err)));
  }
  syncDir(dir);
  return Ok();
}

std::expected<Spec, SpecFileError> readSpecFile(const std::filesystem::path& dir) {
  const std::string path = (dir / kSpecFileName).string();
  auto unreadable = [&](std::string_view op) {
    return std::unexpected(SpecFileError{false, Error::FromErrno(fmt::format("{} {}", op, path), errno)});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable("open");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failure = unreadable("read");
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSpecFile) {
      ::close(fd);
      return std::unexpected(SpecFileError{true, Error(fmt::format("{}: larger than {} bytes", path, kMaxSpecFile))});
    }
  }
  ::close(fd);
  auto spec = json::Decode<Spec>(text);
  if (!spec) return std::unexpected(SpecFileError{true, spec.error()});
  return std::move(*spec);
}

}  // namespace halvo::daemon
