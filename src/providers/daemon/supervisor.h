// The supervisor record of one daemon: it starts the daemon's process,
// copies its output into the log ring and file, restarts it by its
// restart policy with a doubling delay, and stops it with the stop command,
// the stop signal to its process group and finally SIGKILL.
//
// Generations: every start and every stop raises the generation, and a
// supervision loop or a run acts only while the generation it was started
// with is current, so a stop always wins over a loop that is still
// finishing, and a start never shares the daemon with an old loop.
//
// Thread-safe. The lock guards the fields only and is never held across a
// wait, a signal, a write or a call into the log ring.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "platform/fd.h"
#include "platform/fd_store.h"
#include "platform/logger.h"
#include "platform/process.h"
#include "providers/daemon/adopted_process.h"
#include "providers/daemon/cgroup.h"
#include "providers/daemon/log_ring.h"
#include "providers/daemon/spec.h"
#include "runtime/records.h"
#include "runtime/types.h"

namespace halvo::daemon {

// How long a stop waits for the run to end after its final SIGKILL. Only a
// process the kill cannot reach outlives it: one in uninterruptible sleep,
// or one that left the daemon's process group where no cgroup holds the
// run. The stop then completes all the same.
inline constexpr Duration kKillGrace = std::chrono::seconds(5);

// How long a run that is over waits for its output pipes to end, so that
// the last lines come before "exited with code". A process that left the
// group and still holds them is not waited for: its output goes on to the
// log until it closes them, and the agent never closes them on it.
inline constexpr Duration kOutputDrain = std::chrono::milliseconds(500);

// How often a run whose leader has ended looks whether its other
// processes are gone.
inline constexpr Duration kGroupPoll = std::chrono::milliseconds(100);

// The name under which a run's descriptor for role ("stdout", "stderr",
// "stdin") waits in the descriptor store while no agent runs.
inline std::string StoreName(std::string_view daemon, std::string_view role) {
  return "daemon." + std::string(daemon) + "." + std::string(role);
}

class LogFile;
class RunGroup;

class OneShot;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // A record for spec (normalised here) kept in dir, in state "created".
  // Its supervision loops and output copiers run in `tasks`; cancelling
  // that group (the agent's exit) ends them and leaves the processes
  // running. With a store, each run's output pipes and standard input are
  // kept there while it runs, so that they outlive the agent: the daemon
  // never writes into a pipe nobody holds (which would kill it), and the
  // next agent reads on where this one stopped.
  // With cgroups, each run is started in a cgroup of its own and
  // supervised through it (cgroup.h); without, through its process group.
  static std::shared_ptr<Supervisor> Create(std::filesystem::path dir, std::shared_ptr<logger::Logger> log, Spec spec,
                                            std::shared_ptr<TaskGroup> tasks, std::shared_ptr<FdStore> store = nullptr,
                                            std::shared_ptr<CgroupTree> cgroups = nullptr);

  Supervisor(std::filesystem::path dir, std::shared_ptr<logger::Logger> log, Spec spec,
             std::shared_ptr<TaskGroup> tasks, std::shared_ptr<FdStore> store = nullptr,
             std::shared_ptr<CgroupTree> cgroups = nullptr);

  const std::filesystem::path& Dir() const { return dir_; }
  LogRing& Buf() const { return *buf_; }
  const std::shared_ptr<LogRing>& BufPtr() const { return buf_; }

  // State, health ("healthy" running, "unhealthy" failed, else "unknown"),
  // exit code, start and finish times, restart count.
  runtime::Status SnapshotStatus() const;
  Spec SnapshotSpec() const;
  // The spec and the process id (0 when none), read together.
  std::pair<Spec, pid_t> SnapshotSpecAndPid() const;
  // The spec's working directory, or the daemon's own directory.
  std::string WorkingDir() const;
  // Stores a new (normalised) spec; true when the daemon is active.
  bool ReplaceSpec(Spec spec);
  pid_t CurrentPid() const;
  runtime::State State() const;

  // Writes bytes to the running process's standard input, waiting for room
  // until ctx ends. Fails with "daemon: write to stdin: <reason>", or with
  // "runtime: invalid state transition: daemon is not running" when no
  // process runs.
  Result<void> WriteStdin(const Context& ctx, std::string_view bytes);

  // Begins supervising: fails with "... daemon <name> is already <state>"
  // (kErrInvalidTransition) when active, or when no task can be started.
  // Returns at once.
  Result<void> Start();

  // Takes back the process that the daemon's run record names when an
  // earlier agent left it running: the daemon is then "running" with the
  // recorded start time and supervised as usual, its end handled by the
  // restart policy. Its exit status cannot be known; that counts as a
  // clean exit, so "on-failure" and "never" end it "stopped" and never run
  // a finished one-shot daemon a second time ("always" restarts it). A
  // record that is not taken back is logged with why, and removed. True
  // when a process was adopted: the caller must not start the daemon
  // again.
  // The run's pipes, when the store kept them, are copied from again; the
  // output a run that ended meanwhile left in them goes to the log.
  // Call on a record that was never started.
  bool AdoptLeftover();

  // Ends supervising and returns once the run's processes are gone.
  // Graceful: the stop command (if any), then the stop signal to the
  // leader and every member, each step for `timeout` (0 or less: the
  // spec's stop timeout), then SIGKILL; not graceful: SIGKILL at once.
  // Returns at the latest kKillGrace after the SIGKILL, whatever the
  // daemon did. Does nothing on a daemon that is not active.
  // Ignores any caller's cancellation: a half-done stop would leave a
  // process nobody supervises.
  void Stop(bool graceful, Duration timeout);

 private:
  // Runs the daemon by its restart policy; an adopted process counts as the
  // first run.
  void Loop(const Context& ctx, std::int64_t gen, const std::shared_ptr<OneShot>& done,
            std::shared_ptr<AdoptedProcess> adopted);
  Result<void> RunOnce(const Context& ctx, std::int64_t gen);
  // The first "run" of an adopted daemon: waits for its process to end.
  void WatchAdopted(const Context& ctx, std::int64_t gen, const std::shared_ptr<AdoptedProcess>& adopted);
  // Records the run of pid in "run.json"; a failure costs only the
  // adoption after an agent restart, and is logged.
  void RecordRun(pid_t pid, std::int64_t gen, Time started_at, const std::shared_ptr<Cgroup>& cgroup);
  // The cgroup for a new run of pid, or null (no cgroups here, or this one
  // failed: logged, and the run is supervised by its group).
  std::shared_ptr<Cgroup> JoinCgroup(const std::string& name, pid_t pid);
  // Drops the run's group and standard input when group is still the
  // current run's; false when a newer run owns them. Called with mu_ held.
  bool ReleaseRunLocked(const std::shared_ptr<RunGroup>& group);
  // Waits until the run's processes are gone; false when ctx ended first.
  bool AwaitGroupGone(const Context& ctx, const RunGroup& group);
  // Starts copying out and err (either may be null) into the ring and
  // file; returns the count of copiers still running.
  std::shared_ptr<int> StartCopiers(const std::shared_ptr<FdStream>& out, const std::shared_ptr<FdStream>& err,
                                    const std::shared_ptr<LogFile>& file);
  // Waits up to `limit` for the run's output copiers (`copiers` counts
  // those still running). Those that go on copy until their pipe ends.
  void AwaitCopiers(const std::shared_ptr<int>& copiers, Duration limit);
  // Hands a run's descriptors to the store (a null stream is left out);
  // a failure costs only the output while no agent runs, and is logged.
  void StorePipes(const std::string& name, FdStream* in, FdStream* out, FdStream* err);
  void UnstorePipes(const std::string& name);
  // Copies what an ended run left in its stored pipes into the log.
  void DrainLeftover(const std::string& name, Fd out, Fd err);
  // Waits up to d, or until the generation is no longer gen or ctx ends.
  // True when the generation is still gen and ctx goes on.
  bool SleepUnlessStale(const Context& ctx, std::int64_t gen, Duration d);
  bool Current(std::int64_t gen) const;
  void System(std::string_view line) const;

  const std::filesystem::path dir_;
  const std::shared_ptr<LogRing> buf_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<TaskGroup> tasks_;
  const std::shared_ptr<FdStore> store_;
  const std::shared_ptr<CgroupTree> cgroups_;

  mutable std::mutex mu_;
  // Woken on every generation change and whenever an output copier ends.
  std::condition_variable cv_;
  Spec spec_;                                      // guarded by mu_
  runtime::State state_ = runtime::kStateCreated;  // guarded by mu_
  std::shared_ptr<process::Process> process_;      // guarded by mu_
  // Instead of process_ while an adopted process runs.
  std::shared_ptr<AdoptedProcess> adopted_;  // guarded by mu_
  // The adopted run's output pipes from the store, until its watch takes
  // them.
  std::shared_ptr<FdStream> adopted_out_;  // guarded by mu_
  std::shared_ptr<FdStream> adopted_err_;  // guarded by mu_
  // The processes of the current run besides its leader, present until
  // the run is over; the leader may have ended before them.
  std::shared_ptr<RunGroup> run_;    // guarded by mu_
  std::shared_ptr<FdStream> stdin_;  // guarded by mu_
  // The leader's pid while it runs; 0 once it has ended, even while other
  // processes of its run go on.
  pid_t pid_ = 0;                          // guarded by mu_
  std::optional<std::int64_t> exit_code_;  // guarded by mu_
  // The last run was adopted and ended with no status to read.
  bool exit_unknown_ = false;           // guarded by mu_
  std::optional<Time> started_at_;      // guarded by mu_
  std::optional<Time> finished_at_;     // guarded by mu_
  std::int64_t restarts_ = 0;           // guarded by mu_
  bool desired_ = false;                // guarded by mu_
  std::int64_t generation_ = 0;         // guarded by mu_
  std::shared_ptr<OneShot> loop_done_;  // guarded by mu_
};

}  // namespace halvo::daemon
