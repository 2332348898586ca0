// What a daemon is: the configuration record the control plane sends and
// the agent stores in "spec.json", its defaults, its validation and the
// signal names a daemon may be stopped with.
//
// Plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"

namespace halvo::daemon {

inline constexpr std::string_view kPolicyNever = "never";
inline constexpr std::string_view kPolicyOnFailure = "on-failure";
inline constexpr std::string_view kPolicyAlways = "always";

struct Spec {
  // Daemon name: also its runtime id and the name of its directory.
  std::string name;
  // Program and arguments. A program without a slash is looked up on the
  // search path; a relative path with a slash is taken from the working
  // directory.
  std::vector<std::string> cmd;
  // Empty: the daemon runs in its own directory.
  std::string working_dir;
  // Added to the agent's own environment, replacing variables of the same name.
  std::map<std::string, std::string> env;
  // Start on creation and whenever the agent starts.
  bool auto_start = false;
  std::string restart_policy;
  // Restarts allowed before giving up; 0 or less means no limit.
  std::int64_t max_restarts = 0;
  std::int64_t restart_delay_secs = 0;
  std::int64_t max_restart_delay_secs = 0;
  std::string stop_signal;
  // One line written to the daemon's standard input to ask it to stop.
  std::string stop_command;
  std::int64_t stop_timeout_secs = 0;

  // Fills the defaults: policy "on-failure", restart delay 1 s, maximum
  // restart delay 60 s, stop timeout 10 s (each when below 1), stop signal
  // "SIGTERM". Nothing else changes: a negative restart limit stays.
  void Normalize();

  // Checks a normalised spec; the first failure is returned, wrapping
  // runtime::kErrInvalidSpec. The environment and the working directory are
  // not examined (the process start reports what is wrong with them).
  Result<void> Validate() const;

  Duration RestartDelay() const;
  Duration MaxRestartDelay() const;
  Duration StopTimeout() const;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("cmd", self.cmd);
    v("workingDir", self.working_dir, json::kOmitempty);
    v("env", self.env, json::kOmitempty);
    v("autoStart", self.auto_start);
    v("restartPolicy", self.restart_policy);
    v("maxRestarts", self.max_restarts);
    v("restartDelaySeconds", self.restart_delay_secs);
    v("maxRestartDelaySeconds", self.max_restart_delay_secs);
    v("stopSignal", self.stop_signal, json::kOmitempty);
    v("stopCommand", self.stop_command, json::kOmitempty);
    v("stopTimeoutSeconds", self.stop_timeout_secs);
  }
  friend bool operator==(const Spec&, const Spec&) = default;
};

// The signal number of a name of the daemon signal table ("SIGTERM" -> 15),
// or nothing for any other name. Only these names are accepted anywhere in
// the daemon provider.
std::optional<int> SignalNumber(std::string_view name);

// True for the empty name (the default applies) and every name of the table.
bool ValidStopSignal(std::string_view name);

// The stored form of a spec: its JSON indented by two spaces per level,
// keys in field order, no trailing newline.
Result<std::string> EncodeSpecFile(const Spec& spec);

}  // namespace halvo::daemon
