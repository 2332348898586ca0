#include "terminal/host_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fd.h"
#include "platform/process.h"
#include "terminal/pty.h"
#include "terminal/shell.h"

namespace halvo::terminal {
namespace {

class HostTerminal final : public runtime::Terminal {
 public:
  HostTerminal(std::shared_ptr<FdStream> f, Fd control, process::Process cmd)
      : f_(std::move(f)), control_(std::move(control)), cmd_(std::move(cmd)) {}
  ~HostTerminal() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buf) override { return f_->Read(Context::Background(), buf); }

  Result<void> Write(const Context& ctx, std::string_view data) override { return f_->WriteAll(ctx, data); }

  Result<void> Resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu_);
    if (!control_) return Fail(kErrClosed);
    return SetWindowSize(control_.Get(), cols, rows);
  }

  Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      control_.Reset();
    }
    f_->Close();
    // The hang-up sends SIGHUP to the shell and its foreground jobs; the
    // kill makes sure a shell that ignores it goes too.
    (void)cmd_.Signal(SIGKILL);
    (void)cmd_.Wait(Context::Background());
    return Ok();
  }

 private:
  // The master for reads and writes (non-blocking, interruptible by Close).
  const std::shared_ptr<FdStream> f_;
  std::mutex mu_;
  // A second descriptor of the master for the window size, which FdStream
  // does not expose; closed with the terminal.
  Fd control_;           // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  process::Process cmd_;
};

Result<std::unique_ptr<runtime::Terminal>> Start(std::uint16_t cols, std::uint16_t rows) {
  const std::string shell = ResolveShell();
  std::vector<std::string> argv{shell};
  for (auto& a : ShellArgs(shell)) argv.push_back(std::move(a));
  auto child = StartOnPty(shell, argv, ShellEnv(ProcessEnv(), shell), cols, rows);
  if (!child) return Fail(child.error());

  Fd control(fcntl(child->master.Get(), F_DUPFD_CLOEXEC, 0));
  if (!control) return Fail(Error::FromErrno("dup pty", errno));
  auto stream = FdStream::Open(std::move(child->master));
  // child->process kills and reaps the shell on the way out.
  if (!stream) return Fail(stream.error());
  return std::make_unique<HostTerminal>(std::shared_ptr<FdStream>(std::move(*stream)), std::move(control),
                                        std::move(child->process));
}

}  // namespace

Result<std::unique_ptr<runtime::Terminal>> OpenHostTerminal(std::uint16_t cols, std::uint16_t rows) {
  auto term = Start(cols, rows);
  if (!term) return Fail(Wrap("agent: start pty", term.error()));
  return term;
}

}  // namespace halvo::terminal
