// "run.json" in a daemon's own directory: which process is the daemon's
// current run, written when a run starts and removed when it ends.
//
// The agent leaves its daemons running when it exits. The record is how the
// next agent finds them again, so that it supervises the process that is
// still there instead of starting a second copy of the daemon. The kernel's
// start time of the process is part of it: a process id that was reused by
// an unrelated process after the daemon ended has another start time, and
// is never taken for the daemon. Nor is a process that merely matches a
// forged record: each run gets a random token in its environment
// (kRunTokenVariable), and only a process whose environment still carries
// the recorded token is the run. The token proves nothing to anyone who can
// read the record and start processes, so the record is the agent's alone:
// file roots protect it like spec.json.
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
// The environment variable that carries a run's token to the daemon.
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
  // The run's token, also in the process's environment. Empty in records
  // of agents that did not set one: such a record is never adopted.
  std::string token;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("pid", self.pid);
    v("pgid", self.pgid);
    v("startTicks", self.start_ticks);
    v("generation", self.generation);
    v("startedAt", self.started_at);
    v("token", self.token, json::kOmitempty);
  }
};

// A new random run token (32 hex digits).
std::string NewRunToken();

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
