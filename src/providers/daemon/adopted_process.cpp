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
#include "providers/daemon/cgroup.h"

namespace halvo::daemon {

namespace {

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

Result<std::shared_ptr<AdoptedProcess>> AdoptedProcess::Find(const RunRecord& rec) {
  const auto refuse = [&](std::string_view why) { return Fail(Error(fmt::format("process {} {}", rec.pid, why))); };
  if (rec.pid <= 1 || rec.pgid != rec.pid) return Fail(Error("the record names no process"));
  // A record of an earlier agent without a session is known by its token
  // alone; without either nothing ties it to the daemon's run.
  if (rec.session == 0 && rec.token.empty()) return refuse("has no session or token in the record");
  const auto pid = static_cast<pid_t>(rec.pid);
  // The pidfd first, the rest after: once the pidfd is open it keeps
  // naming the process it was opened on, so what matches afterwards is
  // that process's, even if the pid changes hands meanwhile.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return refuse("is gone");
  Fd waitable(::fcntl(pidfd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!waitable) return Fail(Error::FromErrno("dup pidfd", errno));
  auto exited = FdStream::Open(std::move(waitable));
  if (!exited) return Fail(exited.error());
  auto st = host::ReadProcess(host::HostStats::Default().Roots(), pid);
  if (!st) return refuse("is gone");
  if (st->start_ticks != rec.start_ticks) return refuse("started after the run: its pid was reused");
  if (rec.session != 0 && ::getsid(pid) != rec.session) return refuse("is in another session than the run");
  if (!rec.cgroup.empty() && UnifiedCgroupOf(pid) != rec.cgroup) return refuse("is in another cgroup than the run");
  if (rec.session == 0 && !EnvironHolds(pid, fmt::format("{}={}", kRunTokenVariable, rec.token))) {
    return refuse("does not carry the run's token");
  }
  pollfd p{pidfd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return refuse("has exited");
  return std::shared_ptr<AdoptedProcess>(new AdoptedProcess(rec, std::move(pidfd), std::move(*exited)));
}

Result<void> AdoptedProcess::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) != 0) {
    return Fail(Error::FromErrno("pidfd_send_signal", errno));
  }
  return Ok();
}

std::string UnifiedCgroupOf(pid_t pid) {
  auto text = ReadSmallFile(
      std::filesystem::path(host::HostStats::Default().Roots().proc) / std::to_string(pid) / "cgroup", 1 << 16);
  if (!text) return "";
  return CgroupTree::UnifiedPath(*text);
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
