// The payloads of the session messages: hello (the agent introduces itself),
// welcome (the control plane's answer) and heartbeat (periodic host state).
//
// Plain values; the JSON codec writes and reads them from Fields().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvo::protocol {

// Feature announced in Hello: file access honours the roots granted per
// request.
inline constexpr std::string_view kFeatureFSConfine = "fs.confine";

// Facts about the host and the agent, sent once per session.
struct HostInfo {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string kernel_version;
  std::string architecture;
  std::string agent_version;
  std::int64_t cpu_cores = 0;
  // Bytes.
  std::uint64_t memory_total = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t disk_total = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("hostname", self.hostname);
    v("os", self.os);
    v("osVersion", self.os_version);
    v("kernelVersion", self.kernel_version);
    v("architecture", self.architecture);
    v("agentVersion", self.agent_version);
    v("cpuCores", self.cpu_cores);
    v("memoryTotal", self.memory_total);
    v("swapTotal", self.swap_total);
    v("diskTotal", self.disk_total);
  }
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// One sample of host metrics. Byte counts are bytes; network counters are
// totals since boot.
struct HostMetrics {
  double cpu_percent = 0;
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t net_rx_bytes = 0;
  std::uint64_t net_tx_bytes = 0;
  // Degrees Celsius; absent (and left out) on hosts without sensors.
  std::optional<double> temperature;
  std::uint64_t uptime_seconds = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("cpuPercent", self.cpu_percent);
    v("load1", self.load1);
    v("load5", self.load5);
    v("load15", self.load15);
    v("memoryUsed", self.memory_used);
    v("memoryTotal", self.memory_total);
    v("swapUsed", self.swap_used);
    v("swapTotal", self.swap_total);
    v("diskUsed", self.disk_used);
    v("diskTotal", self.disk_total);
    v("netRxBytes", self.net_rx_bytes);
    v("netTxBytes", self.net_tx_bytes);
    v("temperature", self.temperature, json::kOmitempty);
    v("uptimeSeconds", self.uptime_seconds);
  }
  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

// One registered provider as the control plane sees it.
struct ProviderInfo {
  // The runtime type the provider serves.
  std::string type;
  bool available = false;
  // Version of the managed system, when known.
  std::string version;
  // Why the provider is unavailable, or a note.
  std::string message;
  // Capability names.
  std::vector<std::string> capabilities;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("available", self.available);
    v("version", self.version, json::kOmitempty);
    v("message", self.message, json::kOmitempty);
    v("capabilities", self.capabilities);
  }
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

// Number of runtimes of one type per state name.
struct RuntimeCounts {
  std::string type;
  std::map<std::string, std::int64_t> states;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("states", self.states);
  }
  friend bool operator==(const RuntimeCounts&, const RuntimeCounts&) = default;
};

// Payload of "hello".
struct Hello {
  HostInfo info;
  std::vector<ProviderInfo> providers;
  // Optional capabilities of this agent (kFeatureFSConfine).
  std::vector<std::string> features;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("info", self.info);
    v("providers", self.providers);
    v("features", self.features, json::kOmitempty);
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Payload of "welcome".
struct Welcome {
  // Identity of the control plane, for the log.
  std::string server_id;
  // Requested heartbeat interval; below 1 means the configured one.
  std::int64_t heartbeat_seconds = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("serverId", self.server_id);
    v("heartbeatSeconds", self.heartbeat_seconds);
  }
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Payload of "heartbeat".
struct Heartbeat {
  HostMetrics metrics;
  // One entry per available provider.
  std::vector<RuntimeCounts> runtimes;
  // Every registered provider.
  std::vector<ProviderInfo> providers;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("metrics", self.metrics);
    v("runtimes", self.runtimes);
    v("providers", self.providers);
  }
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

}  // namespace halvo::protocol
