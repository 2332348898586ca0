#include "providers/daemon/adopted_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "host/process_stat.h"

namespace halvo::daemon {

std::shared_ptr<AdoptedProcess> AdoptedProcess::Find(const RunRecord& rec) {
  if (rec.pid <= 1 || rec.pgid != rec.pid) return nullptr;
  // The pidfd first, the start time after: once the pidfd is open it keeps
  // naming the process it was opened on, so a start time that matches
  // afterwards is that process's, even if the pid changes hands meanwhile.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(rec.pid), 0));
  if (fd < 0) return nullptr;
  auto exited = FdStream::Open(Fd(fd));
  if (!exited) return nullptr;
  auto st = host::ReadProcess(host::HostStats::Default().Roots(), static_cast<pid_t>(rec.pid));
  if (!st || st->start_ticks != rec.start_ticks) return nullptr;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return nullptr;  // exited already, or cannot tell
  return std::shared_ptr<AdoptedProcess>(new AdoptedProcess(rec, std::move(*exited)));
}

Result<void> AdoptedProcess::SignalGroup(int sig) const {
  if (::kill(-pid_, sig) != 0) return Fail(Error::FromErrno("kill", errno));
  return Ok();
}

Result<void> AdoptedProcess::Wait(const Context& ctx) const { return exited_->WaitReadable(ctx); }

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
