// Host statistics read straight from the kernel's interfaces.
//
// HostStats answers the questions a hello and a heartbeat ask about the host:
// its name, distribution and kernel, memory and swap, file-system usage, CPU
// times and the busy share since the previous sample, load averages, network
// counters, uptime, temperature and the number of usable CPUs. It reads
// procfs, sysfs and the operating-system release file under three roots
// (normally "/proc", "/sys" and "/etc"), so an agent running in a container
// can be pointed at the host's trees, and tests at fixture trees.
//
// Every query is independent and cheap (a few small files read with
// open/read). None throws: a query that cannot read or parse its source
// returns an Error, or a struct whose unreadable fields are zero, as each
// query states. All queries are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::host {

// Where the kernel's trees are found.
struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
};

struct HostFacts {
  std::string hostname;
  // ID and VERSION_ID of the os-release file, quotes removed; empty when the
  // file or the key is missing.
  std::string distribution;
  std::string distribution_version;
  std::string kernel_release;

  // Distribution and version joined by one blank ("ubuntu 22.04"); just the
  // one that is set when the other is empty, "" when both are.
  std::string OsVersion() const;
};

// Bytes. Each field is 0 when its line is missing or malformed. Available
// never exceeds total, nor swap_free swap_total, so "total - available" is
// safe to compute.
struct MemoryStats {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

// Bytes of one file system.
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};

// Aggregate time of all CPUs since boot, in clock ticks. Fields that an
// older kernel does not report are 0.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;       // already included in user
  std::uint64_t guest_nice = 0;  // already included in nice

  // All time except guest and guest_nice, which user and nice already count.
  std::uint64_t Total() const;
  // Total less idle and iowait.
  std::uint64_t Busy() const;
};

// The busy share of all CPUs between two samples, in percent within
// [0, 100]: 0 when busy time did not grow, 100 when busy time grew but total
// time did not (counters that went backwards count as no growth).
double CpuPercentBetween(const CpuTimes& previous, const CpuTimes& current);

struct LoadAverage {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

// Bytes since boot, summed over every interface including loopback.
struct NetCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The outcome of reading every temperature sensor.
struct TemperatureReadings {
  // The highest reading in degrees Celsius, or 0 when no reading was above 0.
  double max_celsius = 0;
  // Whether listing the sensors or reading any one of them failed (a sensor
  // that cannot be read, or whose content is not a number).
  bool error = false;

  // The temperature worth reporting: max_celsius when it is above 0 and no
  // error occurred; nothing otherwise, since a maximum taken over only some
  // of the sensors may hide the hottest one.
  std::optional<double> Reported() const;
};

// A file read again and again (the /proc files behind every heartbeat). On
// procfs it stays open: reading from offset 0 makes the kernel produce the
// content afresh, and the path walk, open and close of each reading are
// saved. Anything else is opened for each reading, so that a file replaced
// in the meantime is seen. Thread-safe.
class KeptFile {
 public:
  KeptFile() = default;
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Reads at most max_bytes of path (the same path on every call) into buf.
  Result<void> Read(const std::string& path, std::string& buf, std::size_t max_bytes);

 private:
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

class HostStats {
 public:
  // Reads the trees under `roots` and takes the first CPU sample and the
  // usable-CPU count now.
  explicit HostStats(HostRoots roots);

  // The roots from HOST_PROC, HOST_SYS and HOST_ETC (each defaulting to
  // "/proc", "/sys", "/etc" when unset or empty).
  static HostRoots RootsFromEnvironment();
  // A facility over RootsFromEnvironment().
  static HostStats FromEnvironment();
  // The process-wide facility, created from the environment on first use
  // (so its first CPU sample is taken then; call it early at start-up). The
  // CPU-percent sample it keeps is thus shared by the whole process.
  static HostStats& Default();

  HostStats(const HostStats&) = delete;
  HostStats& operator=(const HostStats&) = delete;

  const HostRoots& Roots() const { return roots_; }

  // Host name from <proc>/sys/kernel/hostname, else gethostname(); the
  // distribution from <etc>/os-release (missing file: empty distribution,
  // not an error); the kernel release from <proc>/sys/kernel/osrelease.
  // Fails when the kernel release or the host name cannot be read.
  Result<HostFacts> Facts() const;

  // MemTotal, MemAvailable, SwapTotal and SwapFree of <proc>/meminfo. Where
  // MemAvailable is missing (kernels before 3.14) it is estimated as
  // MemFree + Buffers + Cached. Fails when the file cannot be read or has no
  // MemTotal.
  Result<MemoryStats> Memory() const;

  // Usage of the file system holding `path` (statvfs; `path` is not under
  // any root). Fails when statvfs fails.
  Result<DiskUsage> Disk(const std::string& path) const;

  // The first "cpu" line of <proc>/stat. Fails when it cannot be read or has
  // fewer than the four fields every kernel reports.
  Result<CpuTimes> Cpu() const;

  // Samples the CPU times, compares them with the previous sample (the one
  // taken at construction for the first call) with CpuPercentBetween, and
  // keeps the new sample for the next call. Fails, keeping the previous
  // sample, when the times cannot be read; returns 0 when there was no
  // previous sample to compare with. Thread-safe: concurrent callers each
  // get the share since the sample the other one left.
  Result<double> CpuPercent();

  // <proc>/loadavg. Fails when unreadable or malformed.
  Result<LoadAverage> Load() const;

  // <proc>/net/dev; malformed interface lines are skipped. Fails when the
  // file cannot be read.
  Result<NetCounters> Network() const;

  // Whole seconds since boot from <proc>/uptime. Fails when unreadable or
  // malformed.
  Result<std::uint64_t> Uptime() const;

  // Every <sys>/class/hwmon/*/temp*_input and
  // <sys>/class/thermal/thermal_zone*/temp (millidegrees). Absent
  // directories mean no sensors, not an error.
  TemperatureReadings Temperature() const;

  // Logical CPUs this process may run on (its affinity mask), counted at
  // construction; at least 1.
  int CpuCount() const { return cpu_count_; }

 private:
  HostRoots roots_;
  int cpu_count_ = 1;

  std::mutex cpu_mu_;
  std::optional<CpuTimes> cpu_previous_;  // guarded by cpu_mu_

  mutable KeptFile stat_;
  mutable KeptFile meminfo_;
  mutable KeptFile loadavg_;
  mutable KeptFile net_dev_;
  mutable KeptFile uptime_;
};

}  // namespace halvo::host
