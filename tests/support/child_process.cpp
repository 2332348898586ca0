/*
 * Runs an executable with its output captured through pipes, and lets a test signal it, read its
 * lines and collect how it ended. Start creates the pipes, spawns the child and opens a pidfd for
 * it. Pump then polls both pipes and the pidfd together, appending to two buffers from which
 * ReadLine takes lines and Wait takes what is left. Once a child is marked as reaped, Signal and
 * Wait refuse to act and the destructor leaves its pid alone.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"

namespace halvo::testsupport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Raw system calls: glibc 2.36 declares its pidfd wrappers without C
// linkage, so C++ code cannot link against them.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Never negative, because poll takes a negative timeout as waiting forever. Fractions are cut off:
// with 0.4 ms left this gives 0, and the caller polls without sleeping until the deadline has
// passed.
int RemainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Appends what fd has now; false once it reached end of file (or failed).
bool ReadAvailable(int fd, std::string& into) {
  char buf[4096];
  // Reads until the pipe is empty, which relies on the descriptor being non-blocking; otherwise
  // the last read would hang.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::String() const {
  return exited ? fmt::format("exit {}", code) : fmt::format("signal {}", signal);
}

Result<ChildProcess> ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child. A leftover write end there
  // would delay end of file on the read end.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    close(out[0]);
    close(out[1]);
    return Fail(Error::FromErrno("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates made by dup2 do not carry close-on-exec, so descriptors 1 and 2 stay open in
  // the child.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec, so a test process that ignores
  // SIGPIPE, say, would otherwise pass that on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These pointers borrow from path, args and env, which outlive the spawn call. Both arrays must
  // end in a null pointer.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence rc in the failure below.
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the pipes would never report end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return Fail(Error::FromErrno(fmt::format("spawn {}", path), rc));
  }
  // Affects the parent's read ends only; the child's writes still block when a pipe is full.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  // A child that has not been waited for keeps its pid, so this finds the right process even if it
  // has already ended.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    close(err[0]);
    return Fail(Error::FromErrno("pidfd_open", e));
  }
  return ChildProcess(pid, pidfd, out[0], err[0]);
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
    : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      reaped_(o.reaped_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  // Leaves the source with nothing to kill, reap or close when its destructor runs.
  o.pid_ = -1;
  o.pidfd_ = o.out_fd_ = o.err_fd_ = -1;
  o.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(pidfd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

Result<void> ChildProcess::Signal(int sig) {
  if (reaped_) return Fail(Error("process already reaped"));
  // Through the pidfd, so the signal cannot reach a recycled pid.
  if (PidfdSendSignal(pidfd_, sig) != 0) return Fail(Error::FromErrno("signal", errno));
  return Ok();
}

bool ChildProcess::Pump(int timeout_ms) {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  // An interrupted poll also counts as "not exited"; the callers loop and check their deadline
  // again.
  if (poll(fds, 3, timeout_ms) < 0) return false;
  // A descriptor at end of file is set to -1, which poll then ignores.
  if (fds[0].revents != 0 && !ReadAvailable(out_fd_, out_)) CloseFd(out_fd_);
  if (fds[1].revents != 0 && !ReadAvailable(err_fd_, err_)) CloseFd(err_fd_);
  // Readable once the child has ended. Output that arrived after the reads above is left for
  // Drain.
  return fds[2].revents != 0;
}

void ChildProcess::Drain() {
  // After the exit, what the child wrote is in the pipes; a grandchild that
  // kept them open must not hold the caller up, so do not wait for EOF.
  if (out_fd_ >= 0) ReadAvailable(out_fd_, out_);
  if (err_fd_ >= 0) ReadAvailable(err_fd_, err_);
}

Result<std::string> ChildProcess::ReadLine(Duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Looks in the buffer before the deadline, so a line already read is returned even with no
    // time left. From "a\nb" it returns "a" and keeps "b".
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0 || SteadyClock::now() >= deadline) {
      return Fail(
          Error(fmt::format("no line on standard output (have {}, standard error {})", Quote(out_), Quote(err_))));
    }
    // Nothing more is expected after the exit, so the pipe is emptied and closed. The next pass
    // returns a buffered line or fails at once.
    if (Pump(RemainingMs(deadline))) {
      Drain();
      CloseFd(out_fd_);
    }
  }
}

Result<ChildResult> ChildProcess::Wait(Duration timeout) {
  if (reaped_) return Fail(Error("process already reaped"));
  const auto deadline = SteadyClock::now() + timeout;
  bool exited = false;
  while (!exited) {
    // Checked before each poll, so a timeout of zero kills the child without polling.
    if (SteadyClock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      Drain();
      return Fail(Error(fmt::format("process still running after {}; standard output {}, standard error {}",
                                    FormatDuration(timeout), Quote(out_), Quote(err_))));
    }
    exited = Pump(RemainingMs(deadline));
  }
  Drain();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("waitpid", errno));
  }
  reaped_ = true;
  ChildResult r;
  if (WIFEXITED(status)) {
    r.status = {.exited = true, .code = WEXITSTATUS(status)};
  } else if (WIFSIGNALED(status)) {
    r.status = {.exited = false, .signal = WTERMSIG(status)};
  }
  // Moves the text out and leaves the buffers empty.
  r.out = std::exchange(out_, {});
  r.err = std::exchange(err_, {});
  return r;
}

Result<ChildResult> RunChild(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, Duration timeout) {
  auto child = ChildProcess::Start(path, args, env);
  if (!child) return Fail(child.error());
  return child->Wait(timeout);
}

}  // namespace halvo::testsupport
