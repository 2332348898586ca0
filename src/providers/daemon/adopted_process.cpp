#include "providers/daemon/adopted_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/process_stat.h"
#include "platform/small_file.h"

namespace halvo::daemon {

namespace {

// pidfd_send_signal's flag for the target's whole process group (Linux 6.9).
constexpr unsigned kSignalProcessGroup = 1U << 2;
// Bound on a process's environment block: far above what exec allows.
constexpr std::size_t kMaxEnviron = 8 << 20;

// Whether the environment the process started with holds `entry`.
bool EnvironHolds(pid_t pid, std::string_view entry) {
  auto text = ReadSmallFile(
      std::filesystem::path(host::HostStats::Default().Roots().proc) / std::to_string(pid) / "environ", kMaxEnviron);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::shared_ptr<AdoptedProcess> AdoptedProcess::Find(const RunRecord& rec) {
  // A record without a token comes from an agent that set none: nothing
  // ties it to the daemon's run, so it is not trusted.
  if (rec.pid <= 1 || rec.pgid != rec.pid || rec.token.empty()) return nullptr;
  // The pidfd first, the start time and environment after: once the pidfd
  // is open it keeps naming the process it was opened on, so what matches
  // afterwards is that process's, even if the pid changes hands meanwhile.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(rec.pid), 0)));
  if (!pidfd) return nullptr;
  Fd waitable(::fcntl(pidfd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!waitable) return nullptr;
  auto exited = FdStream::Open(std::move(waitable));
  if (!exited) return nullptr;
  auto st = host::ReadProcess(host::HostStats::Default().Roots(), static_cast<pid_t>(rec.pid));
  if (!st || st->start_ticks != rec.start_ticks) return nullptr;
  if (!EnvironHolds(static_cast<pid_t>(rec.pid), fmt::format("{}={}", kRunTokenVariable, rec.token))) return nullptr;
  pollfd p{pidfd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return nullptr;  // exited already, or cannot tell
  return std::shared_ptr<AdoptedProcess>(new AdoptedProcess(rec, std::move(pidfd), std::move(*exited)));
}

Result<void> AdoptedProcess::SignalGroup(int sig) const {
  // Through the pidfd: once the process has been reaped (by whoever
  // inherited it) the group id may be anybody's, and this fails instead.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, kSignalProcessGroup) == 0) return Ok();
  if (errno != EINVAL) return Fail(Error::FromErrno("pidfd_send_signal", errno));
  // A kernel without group signals through a pidfd.
  if (::kill(-pid_, sig) != 0) return Fail(Error::FromErrno("kill", errno));
  return Ok();
}

Result<void> AdoptedProcess::Wait(const Context& ctx) const { return exited_->WaitReadable(ctx); }

std::optional<std::int64_t> AdoptedProcess::Reap() const {
  siginfo_t info{};
  // P_PIDFD (Linux 5.4): only ever this process, even if its pid was reused.
  constexpr int kWaitPidfd = 3;
  if (::waitid(static_cast<idtype_t>(kWaitPidfd), static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG) != 0) {
    return std::nullopt;  // ECHILD: not ours to reap
  }
  if (info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? std::int64_t{info.si_status} : std::int64_t{-1};
}

std::shared_ptr<FdStream> AdoptedProcess::ReopenStdin() const {
  // Opening a pipe through /proc gives a new open file of that pipe; without
  // O_NONBLOCK an open for writing could wait for a reader forever.
  const std::string path = fmt::format("/proc/{}/fd/0", pid_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(owned.Get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  auto stream = FdStream::Open(std::move(owned));
  if (!stream) return nullptr;
  return std::shared_ptr<FdStream>(std::move(*stream));
}

}  // namespace halvo::daemon
