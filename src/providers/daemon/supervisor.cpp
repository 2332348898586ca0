#include "providers/daemon/supervisor.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "host/process_stat.h"
#include "platform/child_env.h"
#include "providers/daemon/log_file.h"
#include "providers/daemon/output_copier.h"
#include "providers/daemon/run_group.h"
#include "providers/daemon/run_record.h"
#include "runtime/errors.h"

namespace halvo::daemon {

// Fired once when a supervision loop ends; stop() waits on it.
class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // True when fired within d.
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

namespace {

using namespace std::chrono_literals;

// The agent's environment, without its secrets, with the spec's variables
// added, a spec entry replacing an inherited variable of the same name.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& entry : process::ChildEnvironment()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (extra.contains(std::string(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

runtime::Health HealthFor(const runtime::State& s) {
  if (s == runtime::kStateRunning) return runtime::kHealthHealthy;
  if (s == runtime::kStateFailed) return runtime::kHealthUnhealthy;
  return runtime::kHealthUnknown;
}

}  // namespace

std::shared_ptr<Supervisor> Supervisor::Create(std::filesystem::path dir, std::shared_ptr<logger::Logger> log,
                                               Spec spec, std::shared_ptr<TaskGroup> tasks,
                                               std::shared_ptr<FdStore> store, std::shared_ptr<CgroupTree> cgroups) {
  return std::make_shared<Supervisor>(std::move(dir), std::move(log), std::move(spec), std::move(tasks),
                                      std::move(store), std::move(cgroups));
}

Supervisor::Supervisor(std::filesystem::path dir, std::shared_ptr<logger::Logger> log, Spec spec,
                       std::shared_ptr<TaskGroup> tasks, std::shared_ptr<FdStore> store,
                       std::shared_ptr<CgroupTree> cgroups)
    : dir_(std::move(dir)),
      buf_(std::make_shared<LogRing>()),
      log_(std::move(log)),
      tasks_(std::move(tasks)),
      store_(std::move(store)),
      cgroups_(std::move(cgroups)),
      spec_(std::move(spec)) {
  spec_.Normalize();
}

runtime::Status Supervisor::SnapshotStatus() const {
  std::lock_guard lock(mu_);
  runtime::Status s;
  s.state = state_;
  s.health = HealthFor(state_);
  s.exit_code = exit_code_;
  s.started_at = started_at_;
  s.finished_at = finished_at_;
  s.restart_count = restarts_;
  return s;
}

Spec Supervisor::SnapshotSpec() const {
  std::lock_guard lock(mu_);
  return spec_;
}

std::pair<Spec, pid_t> Supervisor::SnapshotSpecAndPid() const {
  std::lock_guard lock(mu_);
  return {spec_, pid_};
}

std::string Supervisor::WorkingDir() const {
  std::lock_guard lock(mu_);
  return spec_.working_dir.empty() ? dir_.string() : spec_.working_dir;
}

bool Supervisor::ReplaceSpec(Spec spec) {
  spec.Normalize();
  std::lock_guard lock(mu_);
  spec_ = std::move(spec);
  return state_.IsActive();
}

pid_t Supervisor::CurrentPid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

runtime::State Supervisor::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Supervisor::Current(std::int64_t gen) const {
  std::lock_guard lock(mu_);
  return gen == generation_;
}

void Supervisor::System(std::string_view line) const { buf_->Append(runtime::kLogSourceSystem, line); }

Result<void> Supervisor::WriteStdin(const Context& ctx, std::string_view bytes) {
  std::shared_ptr<FdStream> in;
  {
    std::lock_guard lock(mu_);
    if (stdin_ && state_.IsActive()) in = stdin_;
  }
  if (!in) return Fail(WrapSuffix(runtime::kErrInvalidTransition, "daemon is not running"));
  if (auto r = in->WriteAll(ctx, bytes); !r) return Fail(Wrap("daemon: write to stdin", r.error()));
  return Ok();
}

Result<void> Supervisor::Start() {
  std::unique_lock lock(mu_);
  if (state_.IsActive()) {
    return Fail(
        WrapSuffix(runtime::kErrInvalidTransition, fmt::format("daemon {} is already {}", spec_.name, state_.str())));
  }
  const runtime::State before = state_;
  const bool desired_before = desired_;
  desired_ = true;
  const std::int64_t restarts_before = std::exchange(restarts_, 0);
  const auto exit_before = std::exchange(exit_code_, std::nullopt);
  const bool unknown_before = std::exchange(exit_unknown_, false);
  state_ = runtime::kStateStarting;
  const std::int64_t gen = ++generation_;
  auto done = std::make_shared<OneShot>();
  auto previous_done = std::exchange(loop_done_, done);
  lock.unlock();
  cv_.notify_all();

  auto started =
      tasks_->Go([self = shared_from_this(), gen, done](const Context& ctx) { self->Loop(ctx, gen, done, nullptr); });
  if (!started) {
    // Nothing was started: put the record back as it was, so the daemon
    // does not look active with no loop behind it.
    lock.lock();
    if (generation_ == gen) {
      state_ = before;
      desired_ = desired_before;
      restarts_ = restarts_before;
      exit_code_ = exit_before;
      exit_unknown_ = unknown_before;
      loop_done_ = previous_done;
    }
    return Fail(Wrap(fmt::format("daemon: start {}", spec_.name), started.error()));
  }
  return Ok();
}

bool Supervisor::SleepUnlessStale(const Context& ctx, std::int64_t gen, Duration d) {
  std::unique_lock lock(mu_);
  // The wait ends early when a stop or a new start changes the generation,
  // so that a stopped daemon does not keep a sleeping loop for up to a
  // minute, and when the agent exits.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  cv_.wait_for(lock, d, [&] { return generation_ != gen || ctx.Done(); });
  return generation_ == gen && !ctx.Done();
}

bool Supervisor::AdoptLeftover() {
  const std::string name = SnapshotSpec().name;
  auto rec = ReadRunRecord(dir_);
  if (!rec) {
    log_->Warn("ignoring unreadable daemon run record", {{"daemon", name}, {"err", rec.error()}});
    ClearRunRecord(dir_, 0);
    return false;
  }
  if (!*rec) return false;
  Fd out_fd, err_fd, in_fd;
  if (store_) {
    out_fd = store_->Take(StoreName(name, "stdout"));
    err_fd = store_->Take(StoreName(name, "stderr"));
    in_fd = store_->Take(StoreName(name, "stdin"));
  }
  auto found = AdoptedProcess::Find(**rec);
  if (!found) {
    // The process ended while no agent watched it, or its pid now names
    // another process: nothing to take back but what it wrote before it
    // ended.
    log_->Info("not taking back daemon run", {{"daemon", name}, {"err", found.error()}});
    DrainLeftover(name, std::move(out_fd), std::move(err_fd));
    UnstorePipes(name);
    ClearRunRecord(dir_, 0);
    return false;
  }
  const std::shared_ptr<AdoptedProcess> adopted = *found;
  auto open_stream = [](Fd fd) -> std::shared_ptr<FdStream> {
    if (!fd) return nullptr;
    auto s = FdStream::Open(std::move(fd));
    return s ? std::shared_ptr<FdStream>(std::move(*s)) : nullptr;
  };
  auto out = open_stream(std::move(out_fd));
  auto err = open_stream(std::move(err_fd));
  auto in = open_stream(std::move(in_fd));
  if (!in) in = adopted->ReopenStdin();
  auto done = std::make_shared<OneShot>();
  std::int64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    desired_ = true;
    restarts_ = 0;
    state_ = runtime::kStateRunning;
    gen = ++generation_;
    loop_done_ = done;
    adopted_ = adopted;
    run_ = std::make_shared<RunGroup>(static_cast<pid_t>(adopted->Record().pgid),
                                      cgroups_ ? cgroups_->Recorded(adopted->Record().cgroup) : nullptr);
    adopted_out_ = out;
    adopted_err_ = err;
    stdin_ = in;
    pid_ = adopted->Pid();
    started_at_ = adopted->Record().started_at;
  }
  auto watching = tasks_->Go(
      [self = shared_from_this(), gen, done, adopted](const Context& ctx) { self->Loop(ctx, gen, done, adopted); });
  if (!watching) {
    // Unsupervised but running: still better than a second copy.
    log_->Error("cannot supervise adopted daemon", {{"daemon", name}, {"err", watching.error()}});
    std::lock_guard lock(mu_);
    if (generation_ == gen) {
      state_ = runtime::kStateCreated;
      desired_ = false;
      adopted_.reset();
      run_.reset();
      adopted_out_.reset();
      adopted_err_.reset();
      stdin_.reset();
      pid_ = 0;
    }
    return true;
  }
  if (out || err) {
    System(fmt::format("adopted pid {} left running by the previous agent; its output goes on from where it stopped",
                       adopted->Pid()));
  } else {
    System(fmt::format("adopted pid {} left running by the previous agent; its output is lost until it restarts",
                       adopted->Pid()));
  }
  log_->Info("adopted running daemon", {{"daemon", name}});
  return true;
}

void Supervisor::WatchAdopted(const Context& ctx, std::int64_t gen, const std::shared_ptr<AdoptedProcess>& adopted) {
  std::shared_ptr<FdStream> out, err;
  std::shared_ptr<RunGroup> group;
  {
    std::lock_guard lock(mu_);
    out = std::move(adopted_out_);
    err = std::move(adopted_err_);
    group = run_;
  }
  const std::string name = SnapshotSpec().name;
  std::shared_ptr<LogFile> file;
  std::shared_ptr<int> copiers;
  if (out || err) {
    file = LogFile::Open(dir_, *log_, name);
    copiers = StartCopiers(out, err, file);
  }
  auto leave = [&] {
    // The agent is exiting again: the process goes on, and so do its
    // record and its stored pipes, for the next agent.
    std::lock_guard lock(mu_);
    if (adopted_ == adopted) adopted_.reset();
    ReleaseRunLocked(group);
  };
  auto waited = adopted->Wait(ctx);
  if (!waited && ctx.Done()) return leave();
  // Known only when the agent replaced its image in place: the daemon is
  // then still its child.
  const std::optional<std::int64_t> code = adopted->Reap();
  {
    std::lock_guard lock(mu_);
    if (adopted_ == adopted) {
      adopted_.reset();
      pid_ = 0;
    }
  }
  if (group && !AwaitGroupGone(ctx, *group)) return leave();
  if (copiers) AwaitCopiers(copiers, kOutputDrain);
  file.reset();
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    mine = ReleaseRunLocked(group);
    if (generation_ == gen || state_ == runtime::kStateStopping) {
      exit_code_ = code;
      exit_unknown_ = !code;
      finished_at_ = Time::Now();
    }
  }
  if (group && group->CgroupOf()) group->CgroupOf()->Remove();
  if (mine) UnstorePipes(name);
  ClearRunRecord(dir_, adopted->Pid());
  if (code) {
    System(fmt::format("exited with code {}", *code));
  } else {
    System("exited with an unknown code (adopted from the previous agent; counted as a clean exit)");
  }
}

void Supervisor::StorePipes(const std::string& name, FdStream* in, FdStream* out, FdStream* err) {
  if (!store_) return;
  const std::pair<const char*, FdStream*> pipes[] = {{"stdout", out}, {"stderr", err}, {"stdin", in}};
  for (const auto& [role, stream] : pipes) {
    if (stream == nullptr) continue;
    if (auto r = store_->Put(StoreName(name, role), stream->Descriptor()); !r) {
      log_->Warn("cannot keep daemon pipe across restarts", {{"daemon", name}, {"err", r.error()}});
    }
  }
}

void Supervisor::UnstorePipes(const std::string& name) {
  if (!store_) return;
  for (const char* role : {"stdout", "stderr", "stdin"}) store_->Remove(StoreName(name, role));
}

void Supervisor::DrainLeftover(const std::string& name, Fd out, Fd err) {
  if (!out && !err) return;
  auto file = LogFile::Open(dir_, *log_, name);
  // Its writers are gone, so a read ends at once with what is there; a
  // descendant that still holds the pipe is not waited for long.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  const std::pair<Fd*, runtime::LogSource> pipes[] = {{&out, runtime::kLogSourceStdout},
                                                      {&err, runtime::kLogSourceStderr}};
  for (const auto& [fd, source] : pipes) {
    if (!*fd) continue;
    auto stream = FdStream::Open(std::move(*fd));
    if (stream) CopyOutput(ctx, **stream, source, *buf_, file.get());
  }
}

void Supervisor::RecordRun(pid_t pid, std::int64_t gen, Time started_at, const std::shared_ptr<Cgroup>& cgroup) {
  auto st = host::ReadProcess(host::HostStats::Default().Roots(), pid);
  if (!st) return;  // gone already: nothing to take back after a restart
  RunRecord rec;
  // The run leads its own session and group (RunOnce), so both ids are its
  // pid. Read back they could still be the agent's: under an emulator that
  // spawns by a plain fork the parent goes on before the child's setsid.
  rec.pid = rec.pgid = rec.session = pid;
  rec.start_ticks = st->start_ticks;
  rec.generation = gen;
  rec.started_at = started_at;
  if (cgroup) rec.cgroup = cgroup->Path();
  if (auto r = WriteRunRecord(dir_, rec); !r) {
    log_->Warn("cannot write daemon run record", {{"daemon", SnapshotSpec().name}, {"err", r.error()}});
  }
}

std::shared_ptr<Cgroup> Supervisor::JoinCgroup(const std::string& name, pid_t pid) {
  if (!cgroups_) return nullptr;
  auto cg = cgroups_->Make(name);
  if (cg) {
    // Left behind by a run whose processes outlived an agent that could
    // not take them back: they are no part of this run.
    if ((*cg)->Populated()) (*cg)->Kill();
    auto added = (*cg)->Add(pid);
    if (added) return *cg;
    log_->Warn("cannot put daemon in its cgroup, supervising its process group",
               {{"daemon", name}, {"err", added.error()}});
    return nullptr;
  }
  log_->Warn("cannot make daemon cgroup, supervising its process group", {{"daemon", name}, {"err", cg.error()}});
  return nullptr;
}

bool Supervisor::ReleaseRunLocked(const std::shared_ptr<RunGroup>& group) {
  if (run_ != group) return false;
  run_.reset();
  if (stdin_) stdin_->Close();
  stdin_.reset();
  return true;
}

bool Supervisor::AwaitGroupGone(const Context& ctx, const RunGroup& group) {
  while (group.Alive()) {
    std::unique_lock lock(mu_);
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait_for(lock, kGroupPoll, [&] { return ctx.Done(); });
    if (ctx.Done()) return false;
  }
  return true;
}

void Supervisor::Loop(const Context& ctx, std::int64_t gen, const std::shared_ptr<OneShot>& done,
                      std::shared_ptr<AdoptedProcess> adopted) {
  Duration delay;
  {
    std::lock_guard lock(mu_);
    delay = spec_.RestartDelay();
  }
  for (;;) {
    Result<void> ran = Ok();
    if (adopted) {
      WatchAdopted(ctx, gen, std::exchange(adopted, nullptr));
    } else {
      ran = RunOnce(ctx, gen);
    }
    // The agent is exiting: the process (if any) was left running and the
    // record stays as it is.
    if (ctx.Done()) break;

    std::string policy;
    std::int64_t limit = 0;
    std::int64_t restarts = 0;
    bool clean = false;
    Duration max_delay;
    {
      std::lock_guard lock(mu_);
      if (generation_ != gen || !desired_) break;
      // An adopted run's unknown status counts as clean: a one-shot daemon
      // that finished while no agent watched is never run twice.
      clean = exit_code_ ? *exit_code_ == 0 : exit_unknown_;
      policy = spec_.restart_policy;
      limit = spec_.max_restarts;
      restarts = restarts_;
      max_delay = spec_.MaxRestartDelay();
    }
    if (!ran) System("start failed: " + ran.error().Message());

    std::optional<runtime::State> end;
    if (policy == kPolicyNever) {
      end = clean ? runtime::kStateStopped : runtime::kStateFailed;
    } else if (policy == kPolicyOnFailure && clean) {
      end = runtime::kStateStopped;
    } else if (limit >= 1 && restarts >= limit) {
      System(fmt::format("giving up after {} restarts", restarts));
      end = runtime::kStateFailed;
    }
    if (end) {
      std::lock_guard lock(mu_);
      if (generation_ == gen) {
        state_ = *end;
        desired_ = false;
      }
      break;
    }

    System(fmt::format("restarting in {} (attempt {})", FormatDuration(delay), restarts + 1));
    {
      std::lock_guard lock(mu_);
      if (generation_ != gen) break;
      state_ = runtime::kStateStarting;
    }
    const bool go_on = SleepUnlessStale(ctx, gen, delay);
    {
      std::lock_guard lock(mu_);
      // The restart was due, so it counts even when a stop ended the wait;
      // but once a newer start has reset the count, this loop no longer
      // owns it.
      const bool owned = generation_ == gen || !desired_;
      if (owned && !ctx.Done()) ++restarts_;
      if (!go_on || generation_ != gen || !desired_) break;
    }
    delay = std::min(delay * 2, std::max(max_delay, Duration(1s)));
  }
  done->Fire();
}

Result<void> Supervisor::RunOnce(const Context& ctx, std::int64_t gen) {
  Spec spec;
  {
    std::lock_guard lock(mu_);
    spec = spec_;
    exit_unknown_ = false;
  }
  process::Options opts;
  opts.program = spec.cmd.empty() ? std::string() : spec.cmd.front();
  if (!spec.cmd.empty()) opts.args.assign(spec.cmd.begin() + 1, spec.cmd.end());
  opts.env = Environment(spec.env);
  opts.dir = spec.working_dir.empty() ? dir_.string() : spec.working_dir;
  // A session of its own, as a service manager gives each service: the
  // record can then name the run's session wherever the agent runs. The
  // agent's own session is not visible inside a pid namespace entered by
  // `docker exec` or `nsenter` (its id reads 0 there), and a daemon in it
  // could not be told from any other process after a restart. A member
  // cannot join the agent's process group from another session either.
  opts.group = process::Group::kNewSession;
  opts.in = process::Stdio::Pipe();
  opts.out = process::Stdio::Pipe();
  opts.err = process::Stdio::Pipe();

  std::shared_ptr<LogFile> file = LogFile::Open(dir_, *log_, spec.name);
  auto started = opts.program.empty() ? Result<process::Process>(Fail(Error("start: empty command")))
                                      : process::Process::Start(opts);
  if (!started) {
    std::lock_guard lock(mu_);
    if (generation_ == gen) exit_code_ = -1;
    return Fail(started.error());
  }
  auto process = std::make_shared<process::Process>(std::move(*started));
  std::shared_ptr<FdStream> in = process->TakeStdin();
  std::shared_ptr<FdStream> out = process->TakeStdout();
  std::shared_ptr<FdStream> err = process->TakeStderr();
  const pid_t pid = process->Pid();
  const Time started_at = Time::Now();
  // The cgroup takes the leader as soon as it runs. What it starts before
  // that instant is still in its process group, which is signalled too.
  auto group = std::make_shared<RunGroup>(pid, JoinCgroup(spec.name, pid));
  // The record goes down before the daemon is seen running: an agent killed
  // after the state says "running" must leave the record behind, or its
  // successor would start a second copy.
  RecordRun(pid, gen, started_at, group->CgroupOf());
  StorePipes(spec.name, in.get(), out.get(), err.get());
  {
    std::lock_guard lock(mu_);
    if (generation_ != gen) {
      // A stop arrived while the process was starting: it never becomes
      // the daemon's. Dropping the handle kills its group and reaps it.
      group->Kill();
      UnstorePipes(spec.name);
      ClearRunRecord(dir_, pid);
      return Ok();
    }
    process_ = process;
    run_ = group;
    stdin_ = in;
    pid_ = pid;
    started_at_ = started_at;
    finished_at_.reset();
    state_ = runtime::kStateRunning;
  }
  System(fmt::format("started pid {}", pid));

  auto copiers = StartCopiers(out, err, file);
  auto leave = [&] {
    // The agent is exiting: the daemon keeps running in its own group and
    // loses its supervisor and its output pipes; its run record stays for
    // the next agent to take it back.
    process->Release();
    in->Close();
    std::lock_guard lock(mu_);
    if (process_ == process) process_.reset();
    ReleaseRunLocked(group);
  };
  if (!process->WaitExited(ctx) && ctx.Done()) {
    leave();
    return Ok();
  }
  auto status = process->Wait(ctx);
  const std::int64_t code = status ? status->Code() : -1;
  {
    std::lock_guard lock(mu_);
    if (process_ == process) {
      process_.reset();
      pid_ = 0;
    }
  }
  // The run goes on while anything it started is left: a stop or a kill
  // still reaches it, and its output is not cut off.
  if (!AwaitGroupGone(ctx, *group)) {
    leave();
    return Ok();
  }
  AwaitCopiers(copiers, kOutputDrain);
  file.reset();
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // A stop that gave up on this run may have let a newer one start: its
    // handles are not this run's to drop.
    mine = ReleaseRunLocked(group);
    // Once a newer start owns the record, this run's end is not its news;
    // a stop in progress is still about this run.
    if (generation_ == gen || state_ == runtime::kStateStopping) {
      exit_code_ = code;
      finished_at_ = Time::Now();
    }
  }
  in->Close();
  if (mine) UnstorePipes(spec.name);
  if (group->CgroupOf()) group->CgroupOf()->Remove();
  ClearRunRecord(dir_, pid);
  System(fmt::format("exited with code {}", code));
  return Ok();
}

std::shared_ptr<int> Supervisor::StartCopiers(const std::shared_ptr<FdStream>& out,
                                              const std::shared_ptr<FdStream>& err,
                                              const std::shared_ptr<LogFile>& file) {
  auto copiers = std::make_shared<int>(0);  // running copiers, guarded by mu_
  const std::pair<std::shared_ptr<FdStream>, runtime::LogSource> pipes[] = {{out, runtime::kLogSourceStdout},
                                                                            {err, runtime::kLogSourceStderr}};
  for (const auto& [pipe, source] : pipes) {
    if (!pipe) continue;
    {
      std::lock_guard lock(mu_);
      ++*copiers;
    }
    auto copying =
        tasks_->Go([self = shared_from_this(), copiers, pipe = pipe, source = source, file](const Context& cctx) {
          CopyOutput(cctx, *pipe, source, self->Buf(), file.get());
          {
            std::lock_guard lock(self->mu_);
            --*copiers;
          }
          self->cv_.notify_all();
        });
    if (!copying) {
      // Without a reader the daemon would block on a full pipe; closing it
      // makes its writes fail instead.
      pipe->Close();
      std::lock_guard lock(mu_);
      --*copiers;
    }
  }
  return copiers;
}

void Supervisor::AwaitCopiers(const std::shared_ptr<int>& copiers, Duration limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return *copiers == 0; });
}

void Supervisor::Stop(bool graceful, Duration timeout) {
  std::shared_ptr<process::Process> process;
  std::shared_ptr<AdoptedProcess> adopted;
  std::shared_ptr<RunGroup> group;
  std::shared_ptr<FdStream> in;
  std::shared_ptr<OneShot> done;
  Spec spec;
  std::int64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!state_.IsActive()) return;
    desired_ = false;
    gen = ++generation_;
    state_ = runtime::kStateStopping;
    process = process_;
    adopted = adopted_;
    group = run_;
    in = stdin_;
    done = loop_done_;
    spec = spec_;
  }
  cv_.notify_all();
  if (timeout <= Duration::zero()) timeout = spec.StopTimeout();

  auto finish = [&] {
    std::lock_guard lock(mu_);
    if (generation_ == gen) state_ = runtime::kStateStopped;
  };
  // The leader by its own handle (it may have left its group, even for
  // the agent's), then everything else of the run.
  auto signal_all = [&](int sig) {
    if (process) (void)process->Signal(sig);
    if (adopted) (void)adopted->Signal(sig);
    if (group) sig == SIGKILL ? group->Kill() : group->Signal(sig);
  };
  auto kill = [&] {
    signal_all(SIGKILL);
    if (!done || done->WaitFor(kKillGrace)) return;
    // Beyond the kill's reach (see kKillGrace): the stop completes, and the
    // run's own end, whenever it comes, changes nothing.
    System("processes still running after the kill, no longer waiting for them");
    log_->Warn("daemon processes survived the kill", {{"daemon", spec.name}});
  };

  if (process || adopted || group) {
    if (!graceful) {
      kill();
      return finish();
    }
    if (!spec.stop_command.empty() && in) {
      // Writing the command and waiting for its effect share one timeout: a
      // daemon slow to read its input must not stretch this step to two.
      const auto deadline = Clock::now() + timeout;
      auto [wctx, cancel] = WithTimeout(Context::Background(), timeout);
      if (in->WriteAll(wctx, spec.stop_command + "\n")) {
        cancel();
        System("sent stop command: " + spec.stop_command);
        if (!done || done->WaitFor(deadline - Clock::now())) return finish();
        System("stop command did not finish in time, signalling");
      }
      cancel();
    }
    // A name outside the table (a stored spec is not validated) skips the
    // signal; the timeout then runs out and the run is killed. Every
    // process of the run gets the whole timeout, not only the leader.
    if (auto sig = SignalNumber(spec.stop_signal)) signal_all(*sig);
    if (done && !done->WaitFor(timeout)) {
      System("stop timeout exceeded, killing");
      kill();
    }
    return finish();
  }
  // No process: the loop is between runs (or about to start one, which it
  // will drop on seeing the new generation).
  if (done) done->WaitFor(1s);
  finish();
}

}  // namespace halvo::daemon
