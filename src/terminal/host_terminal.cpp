#include "terminal/host_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fd.h"
#include "platform/process.h"
#include "terminal/output_poller.h"
#include "terminal/pty.h"
#include "terminal/shell.h"

namespace halvo::terminal {
namespace {

// The master is the only descriptor a host terminal holds besides the
// shell's pidfd: sessions keep many of them.
class HostTerminal final : public runtime::Terminal, public PollableOutput {
 public:
  HostTerminal(std::unique_ptr<FdStream> f, process::Process cmd) : f_(std::move(f)), cmd_(std::move(cmd)) {}
  ~HostTerminal() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buf) override { return f_->Read(Context::Background(), buf); }
  int OutputFd() override { return f_->Descriptor(); }
  Result<std::size_t> ReadNow(std::span<char> buf) override { return f_->ReadNow(buf); }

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
    // The hang-up sends SIGHUP to the shell and its foreground jobs; the
    // kill makes sure a shell that ignores it goes too.
    (void)cmd_.Signal(SIGKILL);
    (void)cmd_.Wait(Context::Background());
    return Ok();
  }

 private:
  // The master for reads and writes (non-blocking, interruptible by Close).
  const std::unique_ptr<FdStream> f_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  process::Process cmd_;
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
  return std::make_unique<HostTerminal>(std::move(*stream), std::move(child->process));
}

}  // namespace

Result<std::unique_ptr<runtime::Terminal>> OpenHostTerminal(std::uint16_t cols, std::uint16_t rows) {
  auto term = Start(cols, rows);
  if (!term) return Fail(Wrap("agent: start pty", term.error()));
  return term;
}

}  // namespace halvo::terminal
