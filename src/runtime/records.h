// The records that describe runtimes and what flows out of them: creation
// specs, listings, status, availability, log lines, metrics and file roots,
// and the options and in-memory arguments of runtime operations.
//
// Records with a JSON form list their fields once in Fields(), in key order;
// the codec in core/json.h writes and reads them from there. Keys marked
// omitempty are left out when their value is empty; all others are always
// written (a zero Time as "0001-01-01T00:00:00Z").
//
// Plain values; copy them freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "runtime/types.h"

namespace halvo::runtime {

// A request to create (or update) a runtime.
struct Spec {
  std::string name;
  runtime::Type type;
  std::map<std::string, std::string> labels;
  // Provider-specific configuration, carried unparsed; empty when absent.
  json::RawJson config;

  // Checks the type (its error is returned unchanged), then that the name,
  // with leading and trailing white space removed, is 1 to 128 bytes long:
  // else "%w: name must be 1-128 non-blank characters" around
  // kErrInvalidSpec. Labels and config are left to the provider.
  Result<void> Validate() const;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("type", self.type);
    v("labels", self.labels, json::kOmitempty);
    v("config", self.config, json::kOmitempty);
  }
  friend bool operator==(const Spec&, const Spec&) = default;
};

// The current status of one runtime.
struct Status {
  runtime::State state;
  runtime::Health health;
  std::string message;
  // Exit code of the last run, where known.
  std::optional<std::int64_t> exit_code;
  // Start of the current or last run, where known.
  std::optional<Time> started_at;
  // End of the last run, where known.
  std::optional<Time> finished_at;
  std::int64_t restart_count = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("state", self.state);
    v("health", self.health);
    v("message", self.message, json::kOmitempty);
    v("exitCode", self.exit_code, json::kOmitempty);
    v("startedAt", self.started_at, json::kOmitempty);
    v("finishedAt", self.finished_at, json::kOmitempty);
    v("restartCount", self.restart_count);
  }
  friend bool operator==(const Status&, const Status&) = default;
};

// One runtime as a provider lists it.
struct Descriptor {
  runtime::ID id;
  runtime::Type type;
  // Display name.
  std::string name;
  std::map<std::string, std::string> labels;
  // The zero Time where the provider does not know it.
  Time created_at;
  runtime::Status status;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("type", self.type);
    v("name", self.name);
    v("labels", self.labels, json::kOmitempty);
    v("createdAt", self.created_at);
    v("status", self.status);
  }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Whether a provider can serve now. A provider that cannot reach its outside
// system says so here (Available false, with a Message), never by an error.
struct Availability {
  bool available = false;
  std::string version;
  std::string message;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("available", self.available);
    v("version", self.version, json::kOmitempty);
    v("message", self.message, json::kOmitempty);
  }
  friend bool operator==(const Availability&, const Availability&) = default;
};

// One log line.
struct LogEntry {
  // When the line was produced or captured; the zero Time where the source
  // gives none.
  Time timestamp;
  LogSource source;
  // The line's bytes without the line terminator. Not necessarily UTF-8;
  // Line.data is the raw byte string.
  json::Bytes line;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("timestamp", self.timestamp);
    v("source", self.source);
    v("line", self.line);
  }
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// What a log reader asks for. Providers honour what they can and ignore the
// rest.
struct LogOptions {
  // Keep delivering new lines after the backlog.
  bool follow = false;
  // Size of the backlog; 0 means the provider's default.
  std::int64_t tail = 0;
  Time since;
  bool timestamps = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("follow", self.follow);
    v("tail", self.tail);
    v("since", self.since);
    v("timestamps", self.timestamps);
  }
  friend bool operator==(const LogOptions&, const LogOptions&) = default;
};

struct StopOptions {
  // How long a graceful stop may take; zero means the provider's default.
  Duration timeout{0};
  // Name of the signal for a graceful stop ("SIGTERM"); empty means the
  // provider's default.
  std::string signal;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("timeout", self.timeout, json::kOmitempty);
    v("signal", self.signal, json::kOmitempty);
  }
  friend bool operator==(const StopOptions&, const StopOptions&) = default;
};

struct RemoveOptions {
  // Remove even while active.
  bool force = false;
  // Also delete the runtime's data.
  bool purge = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("force", self.force, json::kOmitempty);
    v("purge", self.purge, json::kOmitempty);
  }
  friend bool operator==(const RemoveOptions&, const RemoveOptions&) = default;
};

struct CPUMetrics {
  double usage_percent = 0;
  std::uint64_t throttled_periods = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("usagePercent", self.usage_percent);
    v("throttledPeriods", self.throttled_periods);
  }
  friend bool operator==(const CPUMetrics&, const CPUMetrics&) = default;
};

struct MemoryMetrics {
  std::uint64_t usage_bytes = 0;
  std::uint64_t limit_bytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("usageBytes", self.usage_bytes);
    v("limitBytes", self.limit_bytes);
  }
  friend bool operator==(const MemoryMetrics&, const MemoryMetrics&) = default;
};

struct NetworkMetrics {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("rxBytes", self.rx_bytes);
    v("txBytes", self.tx_bytes);
  }
  friend bool operator==(const NetworkMetrics&, const NetworkMetrics&) = default;
};

struct BlockIOMetrics {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("readBytes", self.read_bytes);
    v("writeBytes", self.write_bytes);
  }
  friend bool operator==(const BlockIOMetrics&, const BlockIOMetrics&) = default;
};

// One metrics sample. What a provider does not measure stays 0; every key is
// always written.
struct Metrics {
  Time collected_at;
  CPUMetrics cpu;
  MemoryMetrics memory;
  NetworkMetrics network;
  BlockIOMetrics block_io;
  std::uint64_t pids = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("collectedAt", self.collected_at);
    v("cpu", self.cpu);
    v("memory", self.memory);
    v("network", self.network);
    v("blockIo", self.block_io);
    v("pids", self.pids);
  }
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// A directory a runtime exposes to the file manager.
struct FileRoot {
  // Absolute directory.
  std::string path;
  // Display label.
  std::string label;
  // Names relative to Path that the file manager must not change.
  std::vector<std::string> protect;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("label", self.label, json::kOmitempty);
    v("protect", self.protect, json::kOmitempty);
  }
  friend bool operator==(const FileRoot&, const FileRoot&) = default;
};

// A command to run inside a runtime (in memory only).
//
// The streams are shared with the runtime for the length of the call and
// possibly a little beyond (a task still copying input when the command
// ends keeps its source alive), hence shared_ptr. The runtime may call Read
// on Stdin from one task while writing Stdout and Stderr from another, but
// never uses one stream from two tasks at once.
struct ExecSpec {
  std::vector<std::string> cmd;
  // Environment entries "KEY=value".
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
  // Run on a terminal: output and error then arrive together on Stdout.
  bool tty = false;
  // Input for the command; null means none (the command's input is closed).
  std::shared_ptr<ByteSource> stdin_source;
  // Where output and error go; null discards them.
  std::shared_ptr<ByteSink> stdout_sink;
  std::shared_ptr<ByteSink> stderr_sink;
};

// The outcome of a finished command. A non-zero exit code is a result, not
// a failure.
struct ExecResult {
  std::int64_t exit_code = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("exitCode", self.exit_code);
  }
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// An interactive terminal to open inside a runtime (in memory only).
struct TerminalSpec {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string user;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

}  // namespace halvo::runtime
