#include "platform/process.h"

#include "core/strings.h"
#include "platform/child_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace halvo::process {

std::string ExitStatus::String() const {
  if (signal_ == 0) return fmt::format("exit status {}", code_);
  // sigdescr_np, unlike strsignal, is thread-safe.
  std::string text;
  if (const char* descr = sigdescr_np(signal_)) {
    text = ToLower(descr);
  } else if (signal_ >= SIGRTMIN && signal_ <= SIGRTMAX) {
    text = fmt::format("real-time signal {}", signal_ - SIGRTMIN);  // as strsignal says it
  } else {
    text = fmt::format("signal {}", signal_);
  }
  return fmt::format("signal: {}{}", text, core_dumped_ ? " (core dumped)" : "");
}

struct Process::State {
  pid_t pid = -1;
  Group group = Group::kSame;
  // The pidfd: readable once the child has ended; only waited on, never read.
  std::unique_ptr<FdStream> exited;
  std::unique_ptr<FdStream> in, out, err;

  std::mutex mu;
  // guarded by mu: once reaped, the pid may belong to another process.
  std::optional<ExitStatus> status;
  bool released = false;  // guarded by mu
};

namespace {

// Raw system call: glibc 2.36 declares pidfd_open without C linkage.
Result<std::unique_ptr<FdStream>> OpenPidfd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  if (fd < 0) return Fail(Error::FromErrno("pidfd_open", errno));
  return FdStream::Open(Fd(fd));
}

// posix_spawn's attributes and file actions, destroyed on every exit.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Plans one standard descriptor; for a pipe, keeps the agent's end in `ours`
// and the child's in `theirs` (closed in the agent once the child exists).
Result<void> Plan(const Stdio& io, int target, SpawnSetup& s, Fd& ours, Fd& theirs) {
  int rc = 0;
  switch (io.kind) {
    case Stdio::Kind::kInherit: return Ok();
    case Stdio::Kind::kNull: rc = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_RDWR, 0); break;
    case Stdio::Kind::kFd: rc = posix_spawn_file_actions_adddup2(&s.actions, io.fd, target); break;
    case Stdio::Kind::kPipe: {
      auto p = OpenPipe();
      if (!p) return Fail(p.error());
      const bool child_reads = target == STDIN_FILENO;
      ours = std::move(child_reads ? p->write : p->read);
      theirs = std::move(child_reads ? p->read : p->write);
      // dup2 clears close-on-exec on the copy only; the originals close at exec.
      rc = posix_spawn_file_actions_adddup2(&s.actions, theirs.Get(), target);
      break;
    }
  }
  if (rc != 0) return Fail(Error::FromErrno("file actions", rc));
  return Ok();
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<pid_t> Spawn(const Options& opts, SpawnSetup& s, Fd (&ours)[3], Fd (&theirs)[3]) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.group == Group::kNew) flags |= POSIX_SPAWN_SETPGROUP;
  if (opts.group == Group::kNewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setpgroup(&s.attr, 0);

  // Change directory by descriptor: a missing directory is then reported as
  // such here, and not as the same ENOENT a missing program gives.
  Fd dir;
  if (!opts.dir.empty()) {
    dir.Reset(open(opts.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fail(Error::FromErrno("chdir " + opts.dir, errno));
    if (int rc = posix_spawn_file_actions_addfchdir_np(&s.actions, dir.Get()); rc != 0) {
      return Fail(Error::FromErrno("file actions", rc));
    }
  }
  const Stdio* ios[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    if (auto planned = Plan(*ios[i], i, s, ours[i], theirs[i]); !planned) return Fail(planned.error());
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(opts.args.size() + 1);
  argv_strings.push_back(opts.program);
  argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
  auto argv = Pointers(argv_strings);
  const std::vector<std::string> env_strings = opts.env ? *opts.env : ChildEnvironment();
  auto envp = Pointers(env_strings);
  char** env = envp.data();

  const bool search = opts.program.find('/') == std::string::npos;
  pid_t pid = -1;
  // glibc reports exec failures here and reaps the failed child itself.
  // Last, after the standard descriptors are in place: nothing else of the
  // agent's reaches the child, also what a library opened without
  // close-on-exec (the networking library's sockets). A daemon holding the
  // control-plane connection would keep it open after the agent died.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) {
    return Fail(Error::FromErrno("start " + opts.program, rc));
  }
  const int rc = search ? posix_spawnp(&pid, opts.program.c_str(), &s.actions, &s.attr, argv.data(), env)
                        : posix_spawn(&pid, opts.program.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc == ENOENT && search) {
    return Fail(Error("executable file not found in $PATH", Error::FromErrno("", rc)));
  }
  if (rc != 0) return Fail(Error::FromErrno("", rc));
  return pid;
}

}  // namespace

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Result<Process> Process::Start(const Options& opts) {
  const auto failed = [&](const Error& why) {
    return Fail(Error(fmt::format("start {}: {}", opts.program, why.Message()), why));
  };
  Fd ours[3];
  Result<pid_t> pid = -1;
  {
    SpawnSetup setup;
    Fd theirs[3];  // the child's pipe ends: closed in the agent as soon as it runs
    pid = Spawn(opts, setup, ours, theirs);
  }
  if (!pid) return failed(pid.error());

  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->group = opts.group;
  // From here on the destructor kills and reaps the child if a step fails.
  Process p(std::move(state));
  auto exited = OpenPidfd(*pid);
  if (!exited) return failed(exited.error());
  p.state_->exited = std::move(*exited);
  std::unique_ptr<FdStream>* slots[3] = {&p.state_->in, &p.state_->out, &p.state_->err};
  for (int i = 0; i < 3; ++i) {
    if (!ours[i]) continue;
    auto stream = FdStream::Open(std::move(ours[i]));
    if (!stream) return failed(stream.error());
    *slots[i] = std::move(*stream);
  }
  return p;
}

Result<Process> Process::Adopt(pid_t pid, Group group) {
  auto exited = OpenPidfd(pid);
  if (!exited) return Fail(exited.error());
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->group = group;
  state->exited = std::move(*exited);
  return Process(std::move(state));
}

Process::~Process() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mu);
    if (state_->released || state_->status) return;
  }
  (void)Kill();
  (void)Reap(true);
}

pid_t Process::Pid() const { return state_->pid; }

std::unique_ptr<FdStream> Process::TakeStdin() { return std::move(state_->in); }
std::unique_ptr<FdStream> Process::TakeStdout() { return std::move(state_->out); }
std::unique_ptr<FdStream> Process::TakeStderr() { return std::move(state_->err); }

Result<void> Process::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  // Under the lock: the pid cannot be reaped, and so reused, meanwhile.
  if (state_->status) return Fail(kErrFinished);
  if (kill(state_->pid, sig) != 0) return Fail(Error::FromErrno("kill", errno));
  return Ok();
}

Result<void> Process::SignalGroup(int sig) {
  if (state_->group == Group::kSame) {
    return Fail(Error(fmt::format("process {} shares the agent's process group", state_->pid)));
  }
  std::lock_guard lock(state_->mu);
  // Under the lock and only before the reap: until then the leader's pid,
  // which is the group's id, cannot be taken by another process.
  if (state_->status) return Fail(kErrFinished);
  if (kill(-state_->pid, sig) != 0) {
    if (errno == ESRCH) return Fail(kErrFinished);
    return Fail(Error::FromErrno("kill", errno));
  }
  return Ok();
}

Result<void> Process::Kill() {
  if (state_->group == Group::kSame) return Signal(SIGKILL);
  std::lock_guard lock(state_->mu);
  // While the leader is not reaped its pid, and so the group id, is taken.
  if (state_->status) return Fail(kErrFinished);
  const int group_rc = kill(-state_->pid, SIGKILL);
  const int group_errno = errno;
  // The child itself too: it may have left its group (setpgid), and a
  // dropped Process must not then wait forever for it.
  const int child_rc = kill(state_->pid, SIGKILL);
  if (group_rc != 0 && child_rc != 0) return Fail(Error::FromErrno("kill", group_errno));
  return Ok();
}

Result<std::optional<ExitStatus>> Process::Reap(bool block) {
  const auto pid = static_cast<id_t>(state_->pid);
  siginfo_t info{};
  // Block without reaping and without the lock, so that Signal and Kill
  // from other threads are not held up meanwhile...
  while (block && waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped already: the step below tells
    return Fail(Error::FromErrno("wait", errno));
  }
  // ...and reap under it, so that they never signal a reused pid.
  std::lock_guard lock(state_->mu);
  if (state_->status) return state_->status;
  info = {};
  while (waitid(P_PID, pid, &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  if (info.si_code == CLD_EXITED) {
    state_->status = ExitStatus::Exited(info.si_status);
  } else {
    state_->status = ExitStatus::Signaled(info.si_status, info.si_code == CLD_DUMPED);
  }
  return state_->status;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  for (;;) {
    auto done = Reap(false);
    if (!done) return Fail(done.error());
    if (*done) return **done;
    if (auto ended = state_->exited->WaitReadable(ctx); !ended) return Fail(ended.error());
  }
}

Result<void> Process::WaitExited(const Context& ctx) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->status) return Ok();
  }
  // The pidfd turns readable when the child ends, reaped or not.
  return state_->exited->WaitReadable(ctx);
}

Result<ExitStatus> Process::WaitOrKill(const Context& ctx) {
  auto status = Wait(ctx);
  if (status || !ctx.Done()) return status;
  (void)Kill();  // fails only when the child was reaped meanwhile
  auto done = Reap(true);
  if (!done) return Fail(done.error());
  return **done;
}

pid_t Process::Release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  return state_->pid;
}

}  // namespace halvo::process
