// "run.json" in a daemon's own directory: which process is the daemon's
// current run, written when a run starts and removed when it ends.
//
// The agent leaves its daemons running when it exits. The record is how the
// next agent finds them again, so that it supervises the process that is
// still there instead of starting a second copy of the daemon. A run is
// known by what its process cannot change about itself: its pid with the
// kernel's start time (a pid reused by a later process has another start
// time), the session it was started in (a group leader, as every run's
// leader is, cannot leave its session; a process the agent did not start
// is in another one) and, where runs get cgroups, its cgroup. Nothing the
// daemon writes (its environment, its process title) counts, since a
// program that rewrites its title overwrites both.
//
// The record is the agent's alone: file roots protect it like spec.json.
//
// Plain values and functions on files; any thread may use them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace halvo::daemon {

inline constexpr std::string_view kRunFileName = "run.json";
// The environment variable in which agents before session and cgroup
// records put a run's token; such a record is known by the token.
inline constexpr std::string_view kRunTokenVariable = "HALVO_DAEMON_RUN_TOKEN";

struct RunRecord {
  std::int64_t pid = 0;
  // The process group: the daemon leads its own, so it equals pid.
  std::int64_t pgid = 0;
  // Field 22 of /proc/<pid>/stat: clock ticks after boot.
  std::uint64_t start_ticks = 0;
  // The supervisor generation that started the run.
  std::int64_t generation = 0;
  Time started_at;
  // Field 6 of /proc/<pid>/stat when the run started: the session id.
  // 0 in records of earlier agents, which carry a token instead.
  std::int64_t session = 0;
  // The run's cgroup below the cgroup mount, or empty without one.
  std::string cgroup;
  // Only in records of earlier agents: the token they put into the run's
  // environment.
  std::string token;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("pid", self.pid);
    v("pgid", self.pgid);
    v("startTicks", self.start_ticks);
    v("generation", self.generation);
    v("startedAt", self.started_at);
    v("session", self.session, json::kOmitempty);
    v("cgroup", self.cgroup, json::kOmitempty);
    v("token", self.token, json::kOmitempty);
  }
};

// Replaces dir's "run.json" whole (mode 0640). Fails with
// "daemon: write run record: <reason>".
Result<void> WriteRunRecord(const std::filesystem::path& dir, const RunRecord& rec);

// The record in dir; nothing when there is none. Fails when the file exists
// but cannot be read or decoded.
Result<std::optional<RunRecord>> ReadRunRecord(const std::filesystem::path& dir);

// Removes dir's "run.json" when it names pid (a record of a later run is
// left alone), or whatever it holds when pid is 0. Failures are ignored: a
// record left behind only costs a check at the next start.
void ClearRunRecord(const std::filesystem::path& dir, pid_t pid);

}  // namespace halvo::daemon
