// A daemon process that an earlier agent started and left running, taken
// back under supervision by this one.
//
// It is not the agent's child: its end is learnt from a pidfd, which turns
// readable once the process has exited, and its exit status cannot be read.
// Its standard input is still the read end of the old pipe; when it is, the
// agent opens that pipe again for writing, so the stop command and console
// input still reach the daemon.
//
// Thread-safe: signals from any thread while one thread waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"
#include "providers/daemon/run_record.h"

namespace halvo::daemon {

class AdoptedProcess {
 public:
  // The process that rec names when it is still that run (run_record.h:
  // the same pid, start time and session, and cgroup when recorded; for a
  // record of an earlier agent, the token in its environment) and has not
  // exited (a zombie has). Otherwise fails with why the record is not
  // taken back, for the log: "process 42 is gone", "process 42 started
  // after the run", "process 42 is in another session", ...
  static Result<std::shared_ptr<AdoptedProcess>> Find(const RunRecord& rec);

  pid_t Pid() const { return pid_; }
  const RunRecord& Record() const { return rec_; }

  // Sends sig to the process alone, through the pidfd, so never to a
  // process that took its pid after it was reaped. Its group is the
  // RunGroup's to signal.
  Result<void> Signal(int sig) const;

  // Waits until the process has exited. Fails with ctx's error when ctx
  // ends first, or the system error.
  Result<void> Wait(const Context& ctx) const;

  // The exit code (0 to 255, -1 for a signal) once the process has ended,
  // when it is the agent's own child: it stays one when the agent replaces
  // its image in place. Reaps it. Nothing for another's child or one still
  // running.
  std::optional<std::int64_t> Reap() const;

  // A new write end of the pipe that is the process's standard input, or
  // null when its standard input is no pipe or cannot be opened.
  std::shared_ptr<FdStream> ReopenStdin() const;

 private:
  AdoptedProcess(RunRecord rec, Fd pidfd, std::unique_ptr<FdStream> exited)
      : rec_(std::move(rec)),
        pid_(static_cast<pid_t>(rec_.pid)),
        pidfd_(std::move(pidfd)),
        exited_(std::move(exited)) {}

  const RunRecord rec_;
  const pid_t pid_;
  // For signals; exited_ waits on a copy.
  const Fd pidfd_;
  // The pidfd: readable once the process has exited.
  const std::unique_ptr<FdStream> exited_;
};

// The cgroup path of pid in the unified hierarchy ("0::" line of
// /proc/<pid>/cgroup), empty when none can be read.
std::string UnifiedCgroupOf(pid_t pid);

}  // namespace halvo::daemon
