// What a process holds, read from /proc: the benchmarks print these figures
// for the agent they drive (or for themselves).
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// A numeric field of /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB,
// "Threads"); 0 when the process or the field is gone.
inline std::uint64_t StatusField(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// The entries of a directory such as /proc/<pid>/fd or /proc/<pid>/task;
// 0 when it cannot be read.
inline std::size_t CountEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace bench
