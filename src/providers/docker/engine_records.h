// The Engine's replies as the agent reads them, and the resource records the
// agent returns for images, volumes and networks.
//
// Engine records use the Engine's own keys; keys not listed are ignored and
// absent keys leave zero values. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace halvo::docker {

// The body of an Engine error reply: {"message": "..."}.
struct EngineErrorBody {
  // Shown to users as the Engine worded it; a body without the key leaves it empty.
  std::string message;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("message", self.message);
  }
};

struct VersionInfo {
  std::string version;
  std::string api_version;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Version", self.version);
    v("ApiVersion", self.api_version);
  }
};

// One element of the container list.
struct Container {
  std::string id;
  // The Engine writes names with a leading slash, such as "/web". Provider::List takes the first
  // one and drops that slash; an empty list leaves the descriptor's name empty.
  std::vector<std::string> names;
  std::string image;
  // One lower-case word such as "running", which MapState turns into the runtime model's state.
  std::string state;
  // Free text for people, such as "Up 2 hours". It goes out as the descriptor's status message and
  // must not be parsed for the state.
  std::string status;
  std::map<std::string, std::string> labels;
  // Unix seconds, whereas the inspect reply gives its creation time as text.
  std::int64_t created = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
    v("Names", self.names);
    v("Image", self.image);
    v("State", self.state);
    v("Status", self.status);
    v("Labels", self.labels);
    v("Created", self.created);
  }
};

struct HealthRecord {
  std::string status;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Status", self.status);
  }
};

struct ContainerState {
  // The word that decides the state through MapState. Of the flags below, StatusFromDetail
  // consults running alone, and just to decide whether the exit code counts.
  std::string status;
  bool running = false;
  bool paused = false;
  bool restarting = false;
  // Zero also for a container that has not exited, so it means success only together with the
  // status "exited".
  std::int64_t exit_code = 0;
  // Kept as text because "has not happened" arrives as a real timestamp in year 1, which
  // EngineTime must recognise before the value is used.
  std::string started_at;
  std::string finished_at;
  // Unset for a container without a health check; MapHealth reports that as unknown.
  std::optional<HealthRecord> health;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Status", self.status);
    v("Running", self.running);
    v("Paused", self.paused);
    v("Restarting", self.restarting);
    v("ExitCode", self.exit_code);
    v("StartedAt", self.started_at);
    v("FinishedAt", self.finished_at);
    v("Health", self.health);
  }
};

struct ContainerConfig {
  std::string image;
  // ContainerRuntime::Stop looks here for kStopCommandLabel, so a stop command survives an agent
  // restart with the container.
  std::map<std::string, std::string> labels;
  bool tty = false;
  bool open_stdin = false;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Image", self.image);
    v("Labels", self.labels);
    v("Tty", self.tty);
    v("OpenStdin", self.open_stdin);
  }
};

struct Mount {
  std::string type;
  // Filled for a named volume. FileRootsFromMounts appends it to the label in parentheses.
  std::string name;
  // The path on the host. A mount whose source does not begin with '/' yields no file root.
  std::string source;
  std::string destination;
  bool rw = false;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Type", self.type);
    v("Name", self.name);
    v("Source", self.source);
    v("Destination", self.destination);
    v("RW", self.rw);
  }
};

// The part of the inspect reply the agent reads.
struct ContainerDetail {
  std::string id;
  std::string name;
  ContainerState state;
  ContainerConfig config;
  // Sits at the top level of the inspect reply, not inside State, and must stay in this struct to
  // be decoded.
  std::int64_t restart_count = 0;
  std::string created;
  std::vector<Mount> mounts;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
    v("Name", self.name);
    v("State", self.state);
    v("Config", self.config);
    v("RestartCount", self.restart_count);
    v("Created", self.created);
    v("Mounts", self.mounts);
  }
};

// A running total since the container started, in nanoseconds. It says nothing about load by
// itself; MetricsFromStats takes the difference of two of them.
struct CPUUsage {
  std::uint64_t total_usage = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("total_usage", self.total_usage);
  }
};
struct Throttling {
  std::uint64_t throttled_periods = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("throttled_periods", self.throttled_periods);
  }
};
// Serves both the current and the previous reading of a sample, so the two can be subtracted field
// by field.
struct CPUStats {
  CPUUsage cpu_usage;
  // The host's total CPU time, the yardstick for the container's own. Its key differs from the
  // member name: "system_cpu_usage".
  std::uint64_t system_usage = 0;
  // Zero when the Engine leaves the key out; MetricsFromStats then counts one CPU.
  std::uint64_t online_cpus = 0;
  Throttling throttling;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("cpu_usage", self.cpu_usage);
    v("system_cpu_usage", self.system_usage);
    v("online_cpus", self.online_cpus);
    v("throttling_data", self.throttling);
  }
};
struct MemoryStats {
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("usage", self.usage);
    v("limit", self.limit);
  }
};
// The totals of one network interface; a container on two networks has two of these, which
// MetricsFromStats adds up.
struct NetworkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("rx_bytes", self.rx_bytes);
    v("tx_bytes", self.tx_bytes);
  }
};
struct PidsStats {
  std::uint64_t current = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("current", self.current);
  }
};
// One device and one operation. The spelling of op varies with the host's cgroup version ("Read"
// or "read"), so readers must compare it without regard to case.
struct BlkioEntry {
  std::string op;
  std::uint64_t value = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("op", self.op);
    v("value", self.value);
  }
};
struct BlkioStats {
  std::vector<BlkioEntry> io_service_bytes_recursive;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("io_service_bytes_recursive", self.io_service_bytes_recursive);
  }
};

// One statistics sample.
struct StatsSample {
  CPUStats cpu_stats;
  // The reading taken before cpu_stats. Having both in one sample lets a CPU percentage be worked
  // out without the agent remembering anything between calls.
  CPUStats precpu_stats;
  MemoryStats memory_stats;
  // Keyed by interface name, such as "eth0".
  std::map<std::string, NetworkStats> networks;
  PidsStats pids_stats;
  BlkioStats blkio_stats;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("cpu_stats", self.cpu_stats);
    v("precpu_stats", self.precpu_stats);
    v("memory_stats", self.memory_stats);
    v("networks", self.networks);
    v("pids_stats", self.pids_stats);
    v("blkio_stats", self.blkio_stats);
  }
};

// Records returned to the control plane.

struct Image {
  std::string id;
  std::vector<std::string> repo_tags;  // never null on the wire
  std::int64_t size = 0;
  std::int64_t created = 0;
  // Copied from the Engine, which gives -1 when it has not counted them.
  std::int64_t containers = 0;
  // Worked out by ListImages from the tags; the Engine's list entry read there has no such key.
  bool dangling = false;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("repoTags", self.repo_tags);
    v("size", self.size);
    v("created", self.created);
    v("containers", self.containers);
    v("dangling", self.dangling);
  }
};

// ListVolumes fills this by position, and the first four members share a type. Reordering them
// would still compile but would put values under the wrong keys.
struct Volume {
  std::string name;
  std::string driver;
  std::string mountpoint;
  std::string created_at;
  // Optional so that labels the Engine did not give stay distinct from an empty set.
  std::optional<std::map<std::string, std::string>> labels;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("driver", self.driver);
    v("mountpoint", self.mountpoint);
    v("createdAt", self.created_at);
    v("labels", self.labels);
  }
};

// Filled by position in ListNetworks, so the order of the members matters here as well.
struct Network {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  bool internal = false;
  // The number of entries in the Engine's container map; the entries themselves are dropped.
  std::int64_t containers = 0;
  std::optional<std::map<std::string, std::string>> labels;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("driver", self.driver);
    v("scope", self.scope);
    v("internal", self.internal);
    v("containers", self.containers);
    v("labels", self.labels);
  }
};

// Built by position as {reclaimed, deleted}. Both are 64-bit integers, so swapping the members
// would exchange the figures without a compile error.
struct PruneResult {
  std::int64_t reclaimed = 0;
  // Counts entries in the Engine's reply. For images, untagging and deleting are separate entries,
  // so removing one image can count as several.
  std::int64_t deleted = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("reclaimedBytes", self.reclaimed);
    v("deleted", self.deleted);
  }
};

// Totals in bytes, added up by Client::GetDiskUsage from the Engine's per-object figures.
struct DiskUsage {
  std::int64_t images_size = 0;
  std::int64_t containers_size = 0;
  std::int64_t volumes_size = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("imagesSize", self.images_size);
    v("containersSize", self.containers_size);
    v("volumesSize", self.volumes_size);
  }
};

}  // namespace halvo::docker
