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

#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "runtime/byte_io.h"
#include "runtime/types.h"

namespace halvo::runtime {

// A request to create (or update) a runtime.
struct Spec {
  std::string Name;
  runtime::Type Type;
  std::map<std::string, std::string> Labels;
  // Provider-specific configuration, carried unparsed; empty when absent.
  json::RawJson Config;

  // Checks the type (its error is returned unchanged), then that the name,
  // with leading and trailing white space removed, is 1 to 128 bytes long:
  // else "%w: name must be 1-128 non-blank characters" around
  // ErrInvalidSpec. Labels and config are left to the provider.
  Result<void> Validate() const;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.Name);
    v("type", self.Type);
    v("labels", self.Labels, json::omitempty);
    v("config", self.Config, json::omitempty);
  }
  friend bool operator==(const Spec&, const Spec&) = default;
};

// The current status of one runtime.
struct Status {
  runtime::State State;
  runtime::Health Health;
  std::string Message;
  // Exit code of the last run, where known.
  std::optional<std::int64_t> ExitCode;
  // Start of the current or last run, where known.
  std::optional<Time> StartedAt;
  // End of the last run, where known.
  std::optional<Time> FinishedAt;
  std::int64_t RestartCount = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("state", self.State);
    v("health", self.Health);
    v("message", self.Message, json::omitempty);
    v("exitCode", self.ExitCode, json::omitempty);
    v("startedAt", self.StartedAt, json::omitempty);
    v("finishedAt", self.FinishedAt, json::omitempty);
    v("restartCount", self.RestartCount);
  }
  friend bool operator==(const Status&, const Status&) = default;
};

// One runtime as a provider lists it.
struct Descriptor {
  runtime::ID ID;
  runtime::Type Type;
  // Display name.
  std::string Name;
  std::map<std::string, std::string> Labels;
  // The zero Time where the provider does not know it.
  Time CreatedAt;
  runtime::Status Status;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.ID);
    v("type", self.Type);
    v("name", self.Name);
    v("labels", self.Labels, json::omitempty);
    v("createdAt", self.CreatedAt);
    v("status", self.Status);
  }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Whether a provider can serve now. A provider that cannot reach its outside
// system says so here (Available false, with a Message), never by an error.
struct Availability {
  bool Available = false;
  std::string Version;
  std::string Message;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("available", self.Available);
    v("version", self.Version, json::omitempty);
    v("message", self.Message, json::omitempty);
  }
  friend bool operator==(const Availability&, const Availability&) = default;
};

// One log line.
struct LogEntry {
  // When the line was produced or captured; the zero Time where the source
  // gives none.
  Time Timestamp;
  LogSource Source;
  // The line's bytes without the line terminator. Not necessarily UTF-8;
  // Line.data is the raw byte string.
  json::Bytes Line;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("timestamp", self.Timestamp);
    v("source", self.Source);
    v("line", self.Line);
  }
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// What a log reader asks for. Providers honour what they can and ignore the
// rest.
struct LogOptions {
  // Keep delivering new lines after the backlog.
  bool Follow = false;
  // Size of the backlog; 0 means the provider's default.
  std::int64_t Tail = 0;
  Time Since;
  bool Timestamps = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("follow", self.Follow);
    v("tail", self.Tail);
    v("since", self.Since);
    v("timestamps", self.Timestamps);
  }
  friend bool operator==(const LogOptions&, const LogOptions&) = default;
};

struct StopOptions {
  // How long a graceful stop may take; zero means the provider's default.
  Duration Timeout{0};
  // Name of the signal for a graceful stop ("SIGTERM"); empty means the
  // provider's default.
  std::string Signal;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("timeout", self.Timeout, json::omitempty);
    v("signal", self.Signal, json::omitempty);
  }
  friend bool operator==(const StopOptions&, const StopOptions&) = default;
};

struct RemoveOptions {
  // Remove even while active.
  bool Force = false;
  // Also delete the runtime's data.
  bool Purge = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("force", self.Force, json::omitempty);
    v("purge", self.Purge, json::omitempty);
  }
  friend bool operator==(const RemoveOptions&, const RemoveOptions&) = default;
};

struct CPUMetrics {
  double UsagePercent = 0;
  std::uint64_t ThrottledPeriods = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("usagePercent", self.UsagePercent);
    v("throttledPeriods", self.ThrottledPeriods);
  }
  friend bool operator==(const CPUMetrics&, const CPUMetrics&) = default;
};

struct MemoryMetrics {
  std::uint64_t UsageBytes = 0;
  std::uint64_t LimitBytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("usageBytes", self.UsageBytes);
    v("limitBytes", self.LimitBytes);
  }
  friend bool operator==(const MemoryMetrics&, const MemoryMetrics&) = default;
};

struct NetworkMetrics {
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("rxBytes", self.RxBytes);
    v("txBytes", self.TxBytes);
  }
  friend bool operator==(const NetworkMetrics&, const NetworkMetrics&) = default;
};

struct BlockIOMetrics {
  std::uint64_t ReadBytes = 0;
  std::uint64_t WriteBytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("readBytes", self.ReadBytes);
    v("writeBytes", self.WriteBytes);
  }
  friend bool operator==(const BlockIOMetrics&, const BlockIOMetrics&) = default;
};

// One metrics sample. What a provider does not measure stays 0; every key is
// always written.
struct Metrics {
  Time CollectedAt;
  CPUMetrics CPU;
  MemoryMetrics Memory;
  NetworkMetrics Network;
  BlockIOMetrics BlockIO;
  std::uint64_t PIDs = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("collectedAt", self.CollectedAt);
    v("cpu", self.CPU);
    v("memory", self.Memory);
    v("network", self.Network);
    v("blockIo", self.BlockIO);
    v("pids", self.PIDs);
  }
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// A directory a runtime exposes to the file manager.
struct FileRoot {
  // Absolute directory.
  std::string Path;
  // Display label.
  std::string Label;
  // Names relative to Path that the file manager must not change.
  std::vector<std::string> Protect;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.Path);
    v("label", self.Label, json::omitempty);
    v("protect", self.Protect, json::omitempty);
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
  std::vector<std::string> Cmd;
  // Environment entries "KEY=value".
  std::vector<std::string> Env;
  std::string WorkingDir;
  std::string User;
  // Run on a terminal: output and error then arrive together on Stdout.
  bool TTY = false;
  // Input for the command; null means none (the command's input is closed).
  std::shared_ptr<ByteSource> Stdin;
  // Where output and error go; null discards them.
  std::shared_ptr<ByteSink> Stdout;
  std::shared_ptr<ByteSink> Stderr;
};

// The outcome of a finished command. A non-zero exit code is a result, not
// a failure.
struct ExecResult {
  std::int64_t ExitCode = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("exitCode", self.ExitCode);
  }
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// An interactive terminal to open inside a runtime (in memory only).
struct TerminalSpec {
  std::vector<std::string> Cmd;
  std::vector<std::string> Env;
  std::string User;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};

}  // namespace halvo::runtime
