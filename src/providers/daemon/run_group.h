// The processes of one daemon run other than its leader: the leader's
// process group and, where the host gives the agent cgroups, the run's
// cgroup.
//
// The run is over only when these are gone, not when the leader ends: a
// background process the leader left behind keeps the daemon "running",
// and a stop or kill reaches it. What the fallback on process groups
// cannot follow is a process that leaves the group (setsid, setpgid); a
// cgroup follows it.
//
// Signals to the group go by its id, the leader's pid: the kernel keeps
// that id from being reused while any member is left, and the agent's own
// group is never signalled, even when a daemon joined it.
//
// Thread-safe: the object is immutable but for a hint to the last member
// found.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "providers/daemon/cgroup.h"

namespace halvo::daemon {

class RunGroup {
 public:
  RunGroup(pid_t pgid, std::shared_ptr<Cgroup> cgroup) : pgid_(pgid), cgroup_(std::move(cgroup)) {}

  pid_t Pgid() const { return pgid_; }
  const std::shared_ptr<Cgroup>& CgroupOf() const { return cgroup_; }

  // Whether any member that has not exited is left: in the cgroup when the
  // run has one, else in the process group (a zombie member, which has
  // ended, does not count).
  bool Alive() const;

  // Sends sig to the process group and to every member of the cgroup.
  void Signal(int sig) const;
  // SIGKILL to all of them, the cgroup at once.
  void Kill() const;

 private:
  const pid_t pgid_;
  const std::shared_ptr<Cgroup> cgroup_;
  mutable std::atomic<pid_t> last_member_{0};
};

// Whether a process of group pgid that has not exited runs on this host.
// *hint (may be null), a member found before, is looked at first, and is
// set to the member found.
bool GroupHasLiveMember(pid_t pgid, pid_t* hint = nullptr);

}  // namespace halvo::daemon
