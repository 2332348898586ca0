#include "terminal/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace halvo::terminal {
namespace {

struct Pair {
  Fd master;
  Fd slave;
};

// openpty() would do, but its descriptors are not close-on-exec, and another
// thread spawning a command between openpty and fcntl would hand the
// terminal to that command, keeping the terminal open after the shell ends.
Result<Pair> OpenPair() {
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Fail(Error::FromErrno("open pty", errno));
  if (grantpt(master.Get()) != 0) return Fail(Error::FromErrno("grantpt", errno));
  if (unlockpt(master.Get()) != 0) return Fail(Error::FromErrno("unlockpt", errno));
  // TIOCGPTPEER opens the other side without a path lookup in /dev/pts.
  Fd slave(ioctl(master.Get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return Fail(Error::FromErrno("open pty peer", errno));
  return Pair{std::move(master), std::move(slave)};
}

// argv and envp as exec wants them, built before fork: the child must not
// allocate.
struct ExecArgs {
  explicit ExecArgs(const std::vector<std::string>& strings) {
    ptrs.reserve(strings.size() + 1);
    for (const auto& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  char* const* Get() { return ptrs.data(); }
  std::vector<char*> ptrs;
};

// The child between fork and exec. The agent is multithreaded, so only
// async-signal-safe system calls run here: another thread may have held the
// allocator's or a logger's lock at the fork, and that lock stays taken in
// the child forever.
[[noreturn]] void ExecChild(int slave, int report, const char* path, char* const* argv, char* const* envp,
                            const struct sigaction& dfl, const sigset_t& empty) {
  if (setsid() < 0) goto fail;
  // The first terminal a session leader opens becomes its controlling
  // terminal only without O_NOCTTY; ours is open already, so say it.
  if (ioctl(slave, TIOCSCTTY, 0) < 0) goto fail;
  for (int fd = 0; fd <= 2; ++fd) {
    if (slave == fd) {
      // dup2 onto itself would keep close-on-exec.
      if (fcntl(fd, F_SETFD, 0) < 0) goto fail;
    } else if (dup2(slave, fd) < 0) {
      goto fail;
    }
  }
  // Descriptors another library opened without close-on-exec stay out of
  // the shell too (the report pipe is close-on-exec already).
  (void)syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The agent ignores SIGPIPE and blocks the signals it waits for; a shell
  // must start with neither.
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  if (sigprocmask(SIG_SETMASK, &empty, nullptr) < 0) goto fail;
  execve(path, argv, envp);
fail:
  const int err = errno;
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

Result<void> SetWindowSize(int fd, std::uint16_t cols, std::uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail(Error::FromErrno("set window size", errno));
  return Ok();
}

Result<PtyChild> StartOnPty(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::uint16_t cols, std::uint16_t rows) {
  auto pair = OpenPair();
  if (!pair) return Fail(pair.error());
  if (auto r = SetWindowSize(pair->master.Get(), cols, rows); !r) return Fail(r.error());
  // Tells the parent why exec failed; exec closes it on success.
  auto report = OpenPipe();
  if (!report) return Fail(report.error());

  ExecArgs args(argv);
  ExecArgs envp(env);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t empty;
  sigemptyset(&empty);

  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::FromErrno("fork", errno));
  if (pid == 0) {
    ExecChild(pair->slave.Get(), report->write.Get(), path.c_str(), args.Get(), envp.Get(), dfl, empty);
  }

  // Taken over before anything can fail, so the child is always reaped.
  auto child = process::Process::Adopt(pid, process::Group::kNewSession);
  if (!child) {
    // pidfd_open failing for our own unreaped child leaves only this way.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(child.error());
  }
  // The agent keeps only the master: the terminal ends with the child's side.
  pair->slave.Reset();
  report->write.Reset();

  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = read(report->read.Get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof child_errno) {
    (void)child->Wait(Context::Background());
    return Fail(Error::FromErrno("exec " + path, child_errno));
  }
  return PtyChild{std::move(pair->master), std::move(*child)};
}

}  // namespace halvo::terminal
