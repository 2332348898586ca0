#include "host/host_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"

namespace halvo::host {
namespace {

// procfs and sysfs report a size of 0 for their files, so files are read
// until end of file. The cap only protects against a root pointed at
// something that is not a kernel tree.
constexpr std::size_t kMaxFileSize = 64 << 20;

// "hoststat: <op> <path>: <strerror(errno)>"; errno is taken before the
// message is built, since formatting may change it.
std::unexpected<Error> OsError(std::string_view op, const std::string& path) {
  int err = errno;
  return Fail(Error::FromErrno(fmt::format("hoststat: {} {}", op, path), err));
}

// Reads at most maxBytes of the open file fd (path names it in errors) from
// its start into buf.
Result<void> ReadFrom(int fd, const std::string& path, std::string& buf, std::size_t max_bytes) {
  buf.resize(std::min<std::size_t>(4096, max_bytes));
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (used >= max_bytes) break;
      buf.resize(std::min(buf.size() * 2, max_bytes));
    }
    ssize_t n = ::pread(fd, buf.data() + used, buf.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);
  return Ok();
}

// Reads at most maxBytes of the file at path into buf (all of it by default).
Result<void> ReadFile(const std::string& path, std::string& buf, std::size_t max_bytes = kMaxFileSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path);
  auto read = ReadFrom(fd, path, buf, max_bytes);
  ::close(fd);
  return read;
}

Error Malformed(const std::string& path, std::string_view what) {
  return Error(fmt::format("hoststat: {}: {}", path, what));
}

// The white space of these files: blank and tab between fields, line
// ends of either kind.
constexpr std::string_view kBlanks = " \t\n\r";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view TrimBlanks(std::string_view s) { return Trim(s, kBlanks); }

// Splits text into lines without copying; the last line need not end in '\n'.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) end = rest_.size();
    line = rest_.substr(0, end);
    rest_.remove_prefix(std::min(end + 1, rest_.size()));
    return true;
  }

 private:
  std::string_view rest_;
};

// Splits a line into blank-separated fields.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& field) {
    while (!rest_.empty() && IsBlank(rest_.front())) rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    std::size_t end = 0;
    while (end < rest_.size() && !IsBlank(rest_[end])) ++end;
    field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

// The whole of s as a number; nothing else accepted (no sign for unsigned
// types, no trailing text, no infinities or NaN).
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return false;
  }
  out = value;
  return true;
}

bool Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// An os-release value: double-quoted with backslash escapes, single-quoted
// literally, or bare.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in directory path other than "." and "..". A missing directory
// (or a path that is not one) yields no names and no error: no sensors of
// that kind.
Result<std::vector<std::string>> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return OsError("open", path);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return OsError("read", path);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Reads one millidegree sensor file into readings. A file that vanished
// since it was listed is no sensor; any other failure, or content that is
// not a number, is a sensor error.
void ReadSensor(const std::string& path, std::string& buf, TemperatureReadings& readings) {
  auto read = ReadFile(path, buf, 64);
  if (!read) {
    if (!IsErrno(read.error(), ENOENT)) readings.error = true;
    return;
  }
  std::int64_t milli = 0;
  if (!ParseNumber(TrimBlanks(buf), milli)) {
    readings.error = true;
    return;
  }
  readings.max_celsius = std::max(readings.max_celsius, static_cast<double>(milli) / 1000.0);
}

int CountUsableCpus() {
  // The affinity mask may be larger than the default cpu_set_t on hosts with
  // very many CPUs; the kernel answers EINVAL until the set is big enough.
  for (int n = CPU_SETSIZE; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return std::max(count, 1);
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : 1;
}

std::string RootFromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string root = (value != nullptr && *value != '\0') ? value : fallback;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> KeptFile::Read(const std::string& path, std::string& buf, std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  int fd = fd_;
  bool keep = true;
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", path);
    struct statfs fs {};
    keep = ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (keep) fd_ = fd;
  }
  auto read = ReadFrom(fd, path, buf, max_bytes);
  if (!keep || !read) {
    ::close(fd);
    fd_ = -1;
  }
  return read;
}

std::string HostFacts::OsVersion() const {
  if (distribution.empty()) return distribution_version;
  if (distribution_version.empty()) return distribution;
  return distribution + " " + distribution_version;
}

// guest and guest_nice are already part of user and nice, so leaving them
// out here avoids counting virtual-machine time twice.
std::uint64_t CpuTimes::Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }

std::uint64_t CpuTimes::Busy() const { return user + nice + system + irq + softirq + steal; }

double CpuPercentBetween(const CpuTimes& previous, const CpuTimes& current) {
  // The aggregate counters can step backwards (iowait is known to, and CPUs
  // going offline take their time with them), so a shrinking counter is
  // treated as no growth rather than wrapping around.
  const std::uint64_t busy0 = previous.Busy(), busy1 = current.Busy();
  const std::uint64_t total0 = previous.Total(), total1 = current.Total();
  if (busy1 <= busy0) return 0;
  if (total1 <= total0) return 100;
  double percent = static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) * 100.0;
  return std::clamp(percent, 0.0, 100.0);
}

std::optional<double> TemperatureReadings::Reported() const {
  if (error || !(max_celsius > 0)) return std::nullopt;
  return max_celsius;
}

HostStats::HostStats(HostRoots roots) : roots_(std::move(roots)), cpu_count_(CountUsableCpus()) {
  if (auto times = Cpu()) cpu_previous_ = *times;
}

HostRoots HostStats::RootsFromEnvironment() {
  return HostRoots{
      .proc = RootFromEnv("HOST_PROC", "/proc"),
      .sys = RootFromEnv("HOST_SYS", "/sys"),
      .etc = RootFromEnv("HOST_ETC", "/etc"),
  };
}

HostStats HostStats::FromEnvironment() { return HostStats(RootsFromEnvironment()); }

HostStats& HostStats::Default() {
  static HostStats stats(RootsFromEnvironment());
  return stats;
}

Result<HostFacts> HostStats::Facts() const {
  HostFacts facts;
  std::string buf;

  if (ReadFile(roots_.proc + "/sys/kernel/hostname", buf)) facts.hostname = TrimBlanks(buf);
  if (facts.hostname.empty()) {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      return Fail(Error::FromErrno("hoststat: gethostname", errno));
    }
    facts.hostname = name;
  }

  const std::string release = roots_.proc + "/sys/kernel/osrelease";
  if (auto read = ReadFile(release, buf); !read) return Fail(read.error());
  facts.kernel_release = TrimBlanks(buf);
  if (facts.kernel_release.empty()) return Fail(Malformed(release, "empty"));

  // Many minimal images have no os-release; the host is still described by
  // its name and kernel, so a missing file only leaves the distribution out.
  if (ReadFile(roots_.etc + "/os-release", buf)) {
    Lines lines(buf);
    for (std::string_view line; lines.Next(line);) {
      line = TrimBlanks(line);
      if (line.empty() || line.front() == '#') continue;
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimBlanks(line.substr(0, eq));
      std::string_view value = TrimBlanks(line.substr(eq + 1));
      if (key == "ID") {
        facts.distribution = Unquote(value);
      } else if (key == "VERSION_ID") {
        facts.distribution_version = Unquote(value);
      }
    }
  }
  return facts;
}

Result<MemoryStats> HostStats::Memory() const {
  const std::string path = roots_.proc + "/meminfo";
  std::string buf;
  if (auto read = meminfo_.Read(path, buf, kMaxFileSize); !read) return Fail(read.error());

  struct Field {
    std::string_view key;
    std::uint64_t value = 0;
    bool seen = false;
  };
  enum { kTotal, kAvailable, kFree, kBuffers, kCached, kSwapTotal, kSwapFree, kCount };
  Field fields[kCount] = {{"MemTotal"}, {"MemAvailable"}, {"MemFree"}, {"Buffers"},
                          {"Cached"},   {"SwapTotal"},    {"SwapFree"}};

  Lines lines(buf);
  for (std::string_view line; lines.Next(line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    Field* field = nullptr;
    for (Field& f : fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr || field->seen) continue;

    // "<number> kB", or a bare "<number>" of bytes; anything else is left out.
    Fields parts(line.substr(colon + 1));
    std::string_view number, unit, extra;
    if (!parts.Next(number)) continue;
    parts.Next(unit);
    if (parts.Next(extra)) continue;
    std::uint64_t value = 0;
    if (!ParseNumber(number, value)) continue;
    if (unit == "kB") {
      if (!Multiply(value, 1024, value)) continue;
    } else if (!unit.empty()) {
      continue;
    }
    field->value = value;
    field->seen = true;
  }

  if (!fields[kTotal].seen) return Fail(Malformed(path, "no MemTotal"));
  MemoryStats mem;
  mem.total = fields[kTotal].value;
  if (fields[kAvailable].seen) {
    mem.available = fields[kAvailable].value;
  } else {
    // Kernels before 3.14 have no MemAvailable; without this estimate the
    // whole of memory would look used.
    mem.available = fields[kFree].value + fields[kBuffers].value + fields[kCached].value;
  }
  mem.available = std::min(mem.available, mem.total);
  mem.swap_total = fields[kSwapTotal].value;
  mem.swap_free = std::min(fields[kSwapFree].value, mem.swap_total);
  return mem;
}

Result<DiskUsage> HostStats::Disk(const std::string& path) const {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return OsError("statvfs", path);
  }
  DiskUsage usage;
  const std::uint64_t blocks = vfs.f_blocks;
  const std::uint64_t free = std::min<std::uint64_t>(vfs.f_bfree, blocks);
  if (!Multiply(blocks, vfs.f_frsize, usage.total) || !Multiply(blocks - free, vfs.f_frsize, usage.used)) {
    return Fail(Error(fmt::format("hoststat: statvfs {}: size overflows", path)));
  }
  return usage;
}

Result<CpuTimes> HostStats::Cpu() const {
  const std::string path = roots_.proc + "/stat";
  std::string buf;
  // The aggregate line comes first; the rest of the file (per-CPU lines,
  // interrupt counts) can be long on big hosts and is not needed.
  if (auto read = stat_.Read(path, buf, 4096); !read) return Fail(read.error());

  Lines lines(buf);
  for (std::string_view line; lines.Next(line);) {
    Fields fields(line);
    std::string_view name;
    if (!fields.Next(name) || name != "cpu") continue;

    CpuTimes times;
    std::uint64_t* order[] = {&times.user, &times.nice,    &times.system, &times.idle,  &times.iowait,
                              &times.irq,  &times.softirq, &times.steal,  &times.guest, &times.guest_nice};
    std::size_t count = 0;
    for (std::string_view field; count < std::size(order) && fields.Next(field); ++count) {
      if (!ParseNumber(field, *order[count])) return Fail(Malformed(path, "bad cpu line"));
    }
    if (count < 4) return Fail(Malformed(path, "short cpu line"));
    return times;
  }
  return Fail(Malformed(path, "no cpu line"));
}

Result<double> HostStats::CpuPercent() {
  // Reading under the lock keeps the samples in the order they are stored,
  // so concurrent callers split the time between them instead of one
  // replacing a newer sample with an older one.
  std::lock_guard lock(cpu_mu_);
  auto current = Cpu();
  if (!current) return Fail(current.error());
  std::optional<CpuTimes> previous = std::exchange(cpu_previous_, *current);
  if (!previous) return 0.0;
  return CpuPercentBetween(*previous, *current);
}

Result<LoadAverage> HostStats::Load() const {
  const std::string path = roots_.proc + "/loadavg";
  std::string buf;
  if (auto read = loadavg_.Read(path, buf, 256); !read) return Fail(read.error());
  Fields fields(buf);
  LoadAverage load;
  for (double* slot : {&load.load1, &load.load5, &load.load15}) {
    std::string_view field;
    if (!fields.Next(field) || !ParseNumber(field, *slot) || *slot < 0) {
      return Fail(Malformed(path, "bad load averages"));
    }
  }
  return load;
}

Result<NetCounters> HostStats::Network() const {
  const std::string path = roots_.proc + "/net/dev";
  std::string buf;
  if (auto read = net_dev_.Read(path, buf, kMaxFileSize); !read) return Fail(read.error());

  // Each interface line is "name: <8 receive counters> <8 transmit
  // counters>"; the two header lines have no colon. Interface names cannot
  // contain a colon, so the first one ends the name.
  NetCounters net;
  Lines lines(buf);
  for (std::string_view line; lines.Next(line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    Fields fields(line.substr(colon + 1));
    std::uint64_t rx = 0, tx = 0;
    bool ok = true;
    std::string_view field;
    for (int i = 0; i <= 8 && ok; ++i) {
      ok = fields.Next(field);
      if (ok && i == 0) ok = ParseNumber(field, rx);
      if (ok && i == 8) ok = ParseNumber(field, tx);
    }
    if (!ok) continue;
    net.rx_bytes += rx;
    net.tx_bytes += tx;
  }
  return net;
}

Result<std::uint64_t> HostStats::Uptime() const {
  const std::string path = roots_.proc + "/uptime";
  std::string buf;
  if (auto read = uptime_.Read(path, buf, 256); !read) return Fail(read.error());
  Fields fields(buf);
  std::string_view field;
  double seconds = 0;
  // 1.8e19 is just below 2^64, so the conversion cannot overflow.
  if (!fields.Next(field) || !ParseNumber(field, seconds) || seconds < 0 || seconds >= 1.8e19) {
    return Fail(Malformed(path, "bad uptime"));
  }
  return static_cast<std::uint64_t>(seconds);
}

TemperatureReadings HostStats::Temperature() const {
  TemperatureReadings readings;
  std::string buf;

  const std::string hwmon = roots_.sys + "/class/hwmon";
  auto devices = ListDir(hwmon);
  if (!devices) readings.error = true;
  for (const std::string& device : devices.value_or(std::vector<std::string>{})) {
    const std::string dir = hwmon + "/" + device;
    auto files = ListDir(dir);
    if (!files) readings.error = true;
    for (const std::string& file : files.value_or(std::vector<std::string>{})) {
      std::string_view name = file;
      if (!name.starts_with("temp") || !name.ends_with("_input")) continue;
      ReadSensor(dir + "/" + file, buf, readings);
    }
  }

  const std::string thermal = roots_.sys + "/class/thermal";
  auto zones = ListDir(thermal);
  if (!zones) readings.error = true;
  for (const std::string& zone : zones.value_or(std::vector<std::string>{})) {
    if (!std::string_view(zone).starts_with("thermal_zone")) continue;
    ReadSensor(thermal + "/" + zone + "/temp", buf, readings);
  }
  return readings;
}

}  // namespace halvo::host
