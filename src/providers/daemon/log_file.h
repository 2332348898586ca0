// "daemon.log": the daemon's output lines with a timestamp each, in the
// daemon's own directory, rotated to "daemon.log.1" (one predecessor kept)
// whenever it has grown past 10 MiB: when a run starts, and during the run
// as soon as a write takes it past the mark. The size is counted as lines
// are written, not asked of the file system per write. "daemon.log.1" is
// the rotation's: a directory found there is removed, and when the file
// still cannot be moved it is emptied instead, so the two files never hold
// much more than 20 MiB.
//
// Thread-safe: both output copiers of a run write to one file; each batch
// of lines goes out in one append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/time.h"
#include "platform/fd.h"
#include "platform/logger.h"

namespace halvo::daemon {

inline constexpr std::string_view kLogFileName = "daemon.log";
inline constexpr std::string_view kRotatedLogFileName = "daemon.log.1";
inline constexpr std::uintmax_t kLogRotateBytes = 10 * 1024 * 1024;

class LogFile {
 public:
  // Rotates "daemon.log" in dir to "daemon.log.1" when it is larger than
  // 10 MiB (replacing whatever is at ".1"), then opens it for
  // appending (mode 0640 when created). When it cannot be opened, logs
  // "cannot open daemon log file" at warning level and returns null: the
  // run goes on without a file.
  // `name` is the daemon's, for the warning.
  static std::unique_ptr<LogFile> Open(const std::filesystem::path& dir, logger::Logger& log, std::string_view name);

  // Appends "<time> <line>\n" per line, the time in RFC 3339 with whole
  // seconds and the zone offset, then rotates the file if it has grown
  // past 10 MiB. Write and rotation errors are ignored.
  void WriteLines(std::span<const std::string_view> lines, Time at);

 private:
  LogFile(std::filesystem::path path, Fd fd, std::uintmax_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  void RotateLocked();

  const std::filesystem::path path_;
  std::mutex mu_;
  Fd fd_;                // guarded by mu_
  std::uintmax_t size_;  // guarded by mu_: bytes in the file as far as we wrote them
};

}  // namespace halvo::daemon
