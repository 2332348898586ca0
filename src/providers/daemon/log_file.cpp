#include "providers/daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace halvo::daemon {

std::unique_ptr<LogFile> LogFile::Open(const std::filesystem::path& dir, logger::Logger& log, std::string_view name) {
  const std::filesystem::path path = dir / kLogFileName;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) {
    std::filesystem::path rotated = path;
    rotated += ".1";
    std::filesystem::remove(rotated, ec);
    std::filesystem::rename(path, rotated, ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    Error err = Error::FromErrno("open " + path.string(), errno);
    log.Warn("cannot open daemon log file", {{"daemon", name}, {"err", err}});
    return nullptr;
  }
  return std::unique_ptr<LogFile>(new LogFile(Fd(fd)));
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
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace halvo::daemon
