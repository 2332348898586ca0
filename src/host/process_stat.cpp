/*
 * Turns the text procfs gives for one pid into processor time, age, resident bytes and a count of
 * children. ReadProcess and CountChildren build paths under roots.proc and load each file whole
 * through ReadSmall; StatFields cuts the stat line into fields and ParseU64 converts them. The
 * fields are views into the text read, so that string must outlive them. Files are read one after
 * another, not as one snapshot.
 */
#include "host/process_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace halvo::host {
namespace {

Result<std::string> ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("hoststat: open {}", path), errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("hoststat: read {}", path), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The blank-separated fields of a stat line after the command name, which
// is in parentheses and may itself hold blanks and parentheses.
std::vector<std::string_view> StatFields(std::string_view line) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name: "7 (a) b) S 1" gives "S" and "1", where the first one
  // would give "b)" as field 3.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return fields;
  line.remove_prefix(close + 1);
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \n");
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// The whole text must be a number that fits: empty, "-1" and "12x" all fail.
bool ParseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<ProcessStat> ReadProcess(const HostRoots& roots, pid_t pid) {
  const std::string path = fmt::format("{}/{}/stat", roots.proc, pid);
  auto text = ReadSmall(path);
  if (!text) return Fail(text.error());
  // Field numbers as proc(5) counts them; the vector starts at field 3.
  auto fields = StatFields(*text);
  // Field 14 is fields[11]. The bound is tested before the index is used, so a short line gives
  // false.
  auto field = [&](std::size_t n, std::uint64_t& out) { return n - 3 < fields.size() && ParseU64(fields[n - 3], out); };
  std::uint64_t utime = 0, stime = 0, start = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(24, rss)) {
    return Fail(Error(fmt::format("hoststat: {}: malformed", path)));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;

  ProcessStat st;
  // 250 user and 50 system ticks at 100 per second give 3.0 seconds.
  st.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  st.start_ticks = start;
  // The kernel counts resident memory in pages.
  st.rss_bytes = rss * static_cast<std::uint64_t>(page);

  const std::string uptime_path = roots.proc + "/uptime";
  auto uptime = ReadSmall(uptime_path);
  if (!uptime) return Fail(uptime.error());
  char* end = nullptr;
  // strtod stops at the blank after the first number, the uptime; the second is not used.
  const double up = std::strtod(uptime->c_str(), &end);
  if (end == uptime->c_str()) return Fail(Error(fmt::format("hoststat: {}: malformed", uptime_path)));
  // Uptime 1000.5 and start tick 90000 at 100 per second give an age of 100.5 seconds.
  const double age = up - static_cast<double>(start) / static_cast<double>(ticks);
  st.age_seconds = age > 0 ? age : 0;
  return st;
}

// Thread ids are collected and the directory closed before any list is read, so the early return
// leaves no handle open. A thread that ends in between fails the whole call.
Result<std::uint64_t> CountChildren(const HostRoots& roots, pid_t pid) {
  const std::string dir = fmt::format("{}/{}/task", roots.proc, pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(fmt::format("hoststat: open {}", dir), errno));
  std::vector<std::string> tasks;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') tasks.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::uint64_t count = 0;
  for (const auto& tid : tasks) {
    auto list = ReadSmall(dir + "/" + tid + "/children");
    if (!list) return Fail(list.error());
    std::string_view rest = *list;
    // Ids are counted, not parsed: "12 34 " adds 2 and an empty list adds 0.
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      ++count;
      auto end = rest.find_first_of(" \n");
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  return count;
}

}  // namespace halvo::host
