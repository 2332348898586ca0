#include "providers/daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace halvo::daemon {

namespace {

// Moves path to its ".1" name, replacing an older one. Whatever else
// stands at that name (a directory someone made in the daemon's root) is
// removed with its content: the name is the rotation's own. False when the
// move failed all the same.
bool Rotate(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path rotated = path;
  rotated += ".1";
  if (std::filesystem::symlink_status(rotated, ec).type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(rotated, ec);
  }
  std::filesystem::rename(path, rotated, ec);
  return !ec;
}

Fd OpenForAppend(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
}

}  // namespace

std::unique_ptr<LogFile> LogFile::Open(const std::filesystem::path& dir, logger::Logger& log, std::string_view name) {
  const std::filesystem::path path = dir / kLogFileName;
  Fd fd = OpenForAppend(path);
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    Error err = Error::FromErrno("open " + path.string(), errno);
    log.Warn("cannot open daemon log file", {{"daemon", name}, {"err", err}});
    return nullptr;
  }
  std::unique_ptr<LogFile> file(new LogFile(path, std::move(fd), static_cast<std::uintmax_t>(st.st_size)));
  // A file left past the bound by an earlier run is rotated as a run's own
  // writes would rotate it.
  if (file->size_ > kLogRotateBytes) file->RotateLocked();
  return file;
}

void LogFile::WriteLines(std::span<const std::string_view> lines, Time at) {
  if (lines.empty()) return;
  const std::string stamp = FormatRFC3339(at);
  std::size_t size = 0;
  for (auto line : lines) size += stamp.size() + line.size() + 2;
  std::string out;
  out.reserve(size);
  for (auto line : lines) {
    out.append(stamp);
    out.push_back(' ');
    out.append(line);
    out.push_back('\n');
  }
  std::lock_guard lock(mu_);
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uintmax_t>(n);
  }
  if (size_ > kLogRotateBytes) RotateLocked();
}

void LogFile::RotateLocked() {
  if (!Rotate(path_)) {
    // The older lines cannot be kept: dropping them keeps the bound. Should
    // even that fail, the size stays counted, so the next write tries again.
    if (::ftruncate(fd_.Get(), 0) == 0) size_ = 0;
    return;
  }
  Fd fresh = OpenForAppend(path_);
  // Without a new file the lines go on to the old one, now under the ".1"
  // name; the next rotation tries again after another 10 MiB.
  if (fresh) fd_ = std::move(fresh);
  size_ = 0;
}

}  // namespace halvo::daemon
