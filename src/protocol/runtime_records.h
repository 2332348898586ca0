// Params and results of the runtime methods (runtime.list to runtime.exec)
// and of the runtime.logs and runtime.console streams, plus the small
// results of ping and runtime.create.
//
// Plain values; the JSON codec writes and reads them from Fields(). Params
// are decoded with protocol::Decode, so every field not sent stays zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "runtime/records.h"

namespace halvo::protocol {

// Result of "ping".
struct PingResult {
  // The agent's local time, RFC 3339 with whole seconds and the offset.
  std::string pong;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("pong", self.pong);
  }
  friend bool operator==(const PingResult&, const PingResult&) = default;
};

// Result of "runtime.create".
struct CreateResult {
  // Identifier of the created runtime.
  std::string id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
  }
  friend bool operator==(const CreateResult&, const CreateResult&) = default;
};

struct RuntimeListParams {
  // One runtime type; empty lists every type.
  std::string type;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type, json::kOmitempty);
  }
  friend bool operator==(const RuntimeListParams&, const RuntimeListParams&) = default;
};

// One runtime with what its provider advertises.
struct RuntimeInfo {
  runtime::Descriptor descriptor;
  // Capability names.
  std::vector<std::string> capabilities;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("descriptor", self.descriptor);
    v("capabilities", self.capabilities);
  }
  friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};

struct RuntimeListResult {
  // Written as [] when there is nothing to list.
  std::vector<RuntimeInfo> runtimes;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("runtimes", self.runtimes);
  }
  friend bool operator==(const RuntimeListResult&, const RuntimeListResult&) = default;
};

// Names one runtime: the params of runtime.get, runtime.inspect and
// runtime.metrics, and an element of FSRootsParams.
struct RuntimeRef {
  std::string type;
  std::string id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
  }
  friend bool operator==(const RuntimeRef&, const RuntimeRef&) = default;
};

using RuntimeGetParams = RuntimeRef;
using RuntimeInspectParams = RuntimeRef;
using RuntimeMetricsParams = RuntimeRef;

struct RuntimeActionParams {
  std::string type;
  std::string id;
  // start, stop, restart, pause, resume, kill, reload.
  std::string action;
  // Used by stop and restart. Always written, as {} when nothing is set.
  runtime::StopOptions stop;
  // Used by kill.
  std::string signal;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("action", self.action);
    v("stop", self.stop);
    v("signal", self.signal, json::kOmitempty);
  }
  friend bool operator==(const RuntimeActionParams&, const RuntimeActionParams&) = default;
};

struct RuntimeCreateParams {
  runtime::Spec spec;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("spec", self.spec);
  }
  friend bool operator==(const RuntimeCreateParams&, const RuntimeCreateParams&) = default;
};

struct RuntimeUpdateParams {
  std::string type;
  std::string id;
  runtime::Spec spec;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("spec", self.spec);
  }
  friend bool operator==(const RuntimeUpdateParams&, const RuntimeUpdateParams&) = default;
};

struct RuntimeRemoveParams {
  std::string type;
  std::string id;
  bool force = false;
  bool purge = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("force", self.force, json::kOmitempty);
    v("purge", self.purge, json::kOmitempty);
  }
  friend bool operator==(const RuntimeRemoveParams&, const RuntimeRemoveParams&) = default;
};

struct RuntimeExecParams {
  std::string type;
  std::string id;
  std::vector<std::string> cmd;
  // Entries "KEY=value".
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
  // 0 means the handler's default.
  std::int64_t timeout_seconds = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("cmd", self.cmd);
    v("env", self.env, json::kOmitempty);
    v("workingDir", self.working_dir, json::kOmitempty);
    v("user", self.user, json::kOmitempty);
    v("timeoutSeconds", self.timeout_seconds, json::kOmitempty);
  }
  friend bool operator==(const RuntimeExecParams&, const RuntimeExecParams&) = default;
};

struct RuntimeExecResult {
  std::int64_t exit_code = 0;
  json::Bytes stdout_data;
  json::Bytes stderr_data;
  // Output was cut at the handler's limit.
  bool truncated = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("exitCode", self.exit_code);
    v("stdout", self.stdout_data, json::kOmitempty);
    v("stderr", self.stderr_data, json::kOmitempty);
    v("truncated", self.truncated, json::kOmitempty);
  }
  friend bool operator==(const RuntimeExecResult&, const RuntimeExecResult&) = default;
};

struct RuntimeLogsParams {
  std::string type;
  std::string id;
  bool follow = false;
  // Backlog size; 0 means the provider's default.
  std::int64_t tail = 0;
  bool timestamps = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("follow", self.follow, json::kOmitempty);
    v("tail", self.tail, json::kOmitempty);
    v("timestamps", self.timestamps, json::kOmitempty);
  }
  friend bool operator==(const RuntimeLogsParams&, const RuntimeLogsParams&) = default;
};

// One log line as the runtime.logs stream sends it, as the JSON text of a
// data frame.
struct LogLine {
  // Always written; the zero Time where the source gives none.
  Time timestamp;
  std::string source;
  std::string line;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("timestamp", self.timestamp);
    v("source", self.source, json::kOmitempty);
    v("line", self.line);
  }
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct RuntimeConsoleParams {
  std::string type;
  std::string id;
  // Backlog size; 0 means the provider's default.
  std::int64_t tail = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("tail", self.tail, json::kOmitempty);
  }
  friend bool operator==(const RuntimeConsoleParams&, const RuntimeConsoleParams&) = default;
};

}  // namespace halvo::protocol
