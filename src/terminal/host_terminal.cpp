#include "terminal/host_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fd.h"
#include "platform/output_poller.h"
#include "platform/process.h"
#include "terminal/pollable_output.h"
#include "terminal/pty.h"
#include "terminal/shell.h"

namespace halvo::terminal {
namespace {

// The shell of a terminal: the agent's child, or one taken back.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Kill() = 0;
  virtual void Release() = 0;
};

class ChildShell final : public Shell {
 public:
  explicit ChildShell(process::Process cmd) : cmd_(std::move(cmd)) {}
  void Kill() override {
    (void)cmd_.Signal(SIGKILL);
    (void)cmd_.Wait(Context::Background());
  }
  void Release() override { (void)cmd_.Release(); }

 private:
  process::Process cmd_;
};

// Known by a pidfd, which keeps naming it even after its pid is reused.
class AdoptedShell final : public Shell {
 public:
  explicit AdoptedShell(Fd pidfd) : pidfd_(std::move(pidfd)) {}
  ~AdoptedShell() override = default;
  void Kill() override {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0);
    pollfd p{pidfd_.Get(), POLLIN, 0};
    (void)::poll(&p, 1, 5000);
    // Still this process's child when the agent replaced its image in
    // place; another's child is reaped by its own parent.
    siginfo_t info{};
    constexpr int kWaitPidfd = 3;  // P_PIDFD
    (void)::waitid(static_cast<idtype_t>(kWaitPidfd), static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG);
  }
  void Release() override {}

 private:
  Fd pidfd_;
};

// The master is the only descriptor a host terminal holds besides the
// shell's pidfd: sessions keep many of them.
class HostTerminal final : public runtime::Terminal, public PollableOutput, public Abandonable {
 public:
  HostTerminal(std::unique_ptr<FdStream> f, std::unique_ptr<Shell> shell)
      : f_(std::move(f)), shell_(std::move(shell)) {}
  ~HostTerminal() override { (void)Close(); }

  void Abandon() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    f_->Close();
    shell_->Release();
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = f_->Read(Context::Background(), buf);
    if (!n) return n;
    return *n + TakeWhatIsThere(buf.subspan(*n));
  }
  int OutputFd() override { return f_->Descriptor(); }
  Result<std::size_t> ReadNow(std::span<char> buf) override {
    auto n = f_->ReadNow(buf);
    if (!n || *n == 0) return n;
    return *n + TakeWhatIsThere(buf.subspan(*n));
  }

  Result<void> Write(const Context& ctx, std::string_view data) override { return f_->WriteAll(ctx, data); }

  Result<void> Resize(std::uint16_t cols, std::uint16_t rows) override {
    // Under the lock the master stays open: Close closes it only after it
    // has marked the terminal closed.
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
    return SetWindowSize(f_->Descriptor(), cols, rows);
  }

  Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
    }
    f_->Close();
    // The hang-up sends SIGHUP to the shell and its foreground jobs (once
    // no other holder, such as the descriptor store, keeps the master
    // open); the kill makes sure a shell that ignores it goes too.
    shell_->Kill();
    return Ok();
  }

 private:
  // A pseudo-terminal hands out at most about 4 KiB per read, and under a
  // flood of output the next piece is nearly always there already. Taking
  // what is there, without waiting, fills the buffer, so that the output
  // goes out in fewer and larger frames; nothing waits for more. A failure
  // after some bytes is left to the next read, which meets it again.
  std::size_t TakeWhatIsThere(std::span<char> rest) {
    std::size_t got = 0;
    while (got < rest.size()) {
      auto n = f_->ReadNow(rest.subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    return got;
  }

  // The master for reads and writes (non-blocking, interruptible by Close).
  const std::unique_ptr<FdStream> f_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  const std::unique_ptr<Shell> shell_;
};

Result<std::unique_ptr<runtime::Terminal>> Start(std::uint16_t cols, std::uint16_t rows) {
  const std::string shell = ResolveShell();
  std::vector<std::string> argv{shell};
  for (auto& a : ShellArgs(shell)) argv.push_back(std::move(a));
  auto child = StartOnPty(shell, argv, ShellEnv(ProcessEnv(), shell), cols, rows);
  if (!child) return Fail(child.error());

  auto stream = FdStream::Open(std::move(child->master));
  // child->process kills and reaps the shell on the way out.
  if (!stream) return Fail(stream.error());
  return std::make_unique<HostTerminal>(std::move(*stream), std::make_unique<ChildShell>(std::move(child->process)));
}

Result<std::unique_ptr<runtime::Terminal>> Adopt(Fd master) {
  // The session of the terminal's other side, asked through the master.
  pid_t sid = 0;
  if (::ioctl(master.Get(), TIOCGSID, &sid) != 0) return Fail(Error::FromErrno("session of terminal", errno));
  if (sid <= 1) return Fail(Error("no shell on the terminal"));
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, sid, 0)));
  if (!pidfd) return Fail(Error::FromErrno("pidfd_open", errno));
  auto stream = FdStream::Open(std::move(master));
  if (!stream) return Fail(stream.error());
  return std::make_unique<HostTerminal>(std::move(*stream), std::make_unique<AdoptedShell>(std::move(pidfd)));
}

}  // namespace

Result<std::unique_ptr<runtime::Terminal>> AdoptHostTerminal(Fd master) {
  auto term = Adopt(std::move(master));
  if (!term) return Fail(Wrap("agent: adopt pty", term.error()));
  return term;
}

Result<std::unique_ptr<runtime::Terminal>> OpenHostTerminal(std::uint16_t cols, std::uint16_t rows) {
  auto term = Start(cols, rows);
  if (!term) return Fail(Wrap("agent: start pty", term.error()));
  return term;
}

}  // namespace halvo::terminal
