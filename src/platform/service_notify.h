// Talking to the service manager: the readiness, status and watchdog
// notifications, and the descriptors it hands back to a restarted agent.
//
// The protocol is one datagram per notification to the Unix socket named by
// $NOTIFY_SOCKET ("@..." names an abstract socket), with newline-separated
// KEY=VALUE lines and, for FDSTORE=1, the descriptors as SCM_RIGHTS. It is
// small enough to speak directly: the packaged client library would map
// its own dependencies (six more shared objects) into every agent for the
// sake of a sendmsg.
//
// Descriptors come back at start through LISTEN_PID, LISTEN_FDS (their
// count, numbered from 3 on) and LISTEN_FDNAMES (their names, separated by
// ':'). The agent passes them on to its own next image the same way when it
// replaces itself with execve, with one addition: the descriptors keep the
// numbers they had, which kListenFdsAtVariable lists, so that no descriptor
// of the running agent is overwritten before it knows whether the exec
// succeeds.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "platform/fd.h"

namespace halvo::service {

// The numbers of the inherited descriptors when they are not 3, 4, ...:
// comma-separated, in the order of LISTEN_FDNAMES.
inline constexpr std::string_view kListenFdsAtVariable = "HALVO_AGENT_LISTEN_FDS_AT";
// The first descriptor the service manager passes.
inline constexpr int kListenFdsStart = 3;
// The service manager's limit on a descriptor's name.
inline constexpr std::size_t kMaxFdName = 255;

// Whether the service manager accepts name as a FDNAME: 1 to 255
// characters, none of them a control character or ':' (the separator of
// LISTEN_FDNAMES).
bool ValidFdName(std::string_view name);

// One descriptor handed over at start.
struct ListenFd {
  int fd = -1;
  std::string name;
  friend bool operator==(const ListenFd&, const ListenFd&) = default;
};

// The descriptors the variables announce to process self: none unless
// listen_pid is self's pid and listen_fds a count of at least 1. Names
// missing from listen_fdnames read as "unknown", as the service manager
// has it; listen_fds_at, when it holds exactly as many numbers, gives
// their numbers instead of 3, 4, .... Null pointers are unset variables.
std::vector<ListenFd> ParseListenFds(pid_t self, const char* listen_pid, const char* listen_fds,
                                     const char* listen_fdnames, const char* listen_fds_at);

// Takes the descriptors this process was handed at start, makes each
// close-on-exec and owned, and unsets the variables, so that no child of
// the agent mistakes them for its own. Call before any other thread exists.
std::vector<std::pair<std::string, Fd>> TakeListenFds();

// The socket the notifications go to.
class Notifier {
 public:
  // The notifier for $NOTIFY_SOCKET; null when the variable is not set or
  // names no socket path (no service manager listens).
  static std::unique_ptr<Notifier> FromEnvironment();
  // Fails with the system error of creating the socket, or "notify socket
  // path too long".
  static Result<std::unique_ptr<Notifier>> Open(std::string_view path);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends state (lines "KEY=VALUE", joined by newlines) with fds attached.
  // Fails with the system error ("notify: ..."). Thread-safe.
  Result<void> Send(std::string_view state, std::span<const int> fds = {}) const;

 private:
  Notifier(Fd sock, std::string address) : sock_(std::move(sock)), address_(std::move(address)) {}
  const Fd sock_;
  // sun_path as sent: a leading NUL for an abstract name.
  const std::string address_;
};

// How often to send WATCHDOG=1: a third of the manager's timeout, so that
// one keep-alive withheld for a part that was a moment late (or a probe
// lost with a closing connection) does not get the agent restarted, while
// two in a row do. Nothing when no watchdog is set for this process
// ($WATCHDOG_USEC, and $WATCHDOG_PID when set naming self).
std::optional<Duration> WatchdogPeriod(pid_t self, const char* watchdog_usec, const char* watchdog_pid);

}  // namespace halvo::service
