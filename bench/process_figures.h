// What a process holds, read from /proc: the benchmarks print these figures
// for the agent they drive (or for themselves).
#pragma once

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The sum of the fields first..last of /proc/<pid>/stat (counted from 1,
// as proc(5) does) that hold clock ticks, in seconds; 0 when the process
// is gone.
inline double StatSeconds(pid_t pid, int first, int last) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // The name, field 2, ends at the last parenthesis; the state is field 3.
  for (int i = 3; i <= last && fields >> field; ++i) {
    if (i >= first) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of a process (all its threads, those gone included: utime and
// stime), in seconds.
inline double ProcessCpuSeconds(pid_t pid) { return StatSeconds(pid, 14, 15); }

}  // namespace bench
