#include "providers/daemon/run_group.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "host/process_stat.h"
#include "platform/small_file.h"

namespace halvo::daemon {
namespace {

// Whether <proc>/<pid>/stat names a live (not zombie) member of pgid.
bool LiveMemberOf(const std::string& proc, std::string_view pid, pid_t pgid) {
  auto stat = ReadSmallFile(proc + "/" + std::string(pid) + "/stat", 4096);
  if (!stat) return false;
  // After the command name in parentheses: state, ppid, pgrp.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  const char state = rest.front();
  if (state == 'Z' || state == 'X') return false;
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space + 1);
  }
  pid_t group = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), group);
  return group == pgid;
}

}  // namespace

bool GroupHasLiveMember(pid_t pgid, pid_t* hint) {
  if (pgid <= 1) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  const std::string proc = host::HostStats::Default().Roots().proc;
  // The member found last time is usually still there: one file instead
  // of the whole table on every poll of a long-lived leftover.
  if (hint != nullptr && *hint > 0 && LiveMemberOf(proc, std::to_string(*hint), pgid)) return true;
  // The group exists, but its members may all have ended and wait to be
  // reaped by a parent that does not (an adopted leader's new parent):
  // only the process table tells.
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return true;
  bool live = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (LiveMemberOf(proc, e->d_name, pgid)) {
      live = true;
      if (hint != nullptr) *hint = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      break;
    }
  }
  ::closedir(dir);
  return live;
}

bool RunGroup::Alive() const {
  if (cgroup_) return cgroup_->Populated();
  pid_t hint = last_member_.load();
  const bool live = GroupHasLiveMember(pgid_, &hint);
  last_member_.store(hint);
  return live;
}

void RunGroup::Signal(int sig) const {
  if (pgid_ > 1 && pgid_ != ::getpgrp()) (void)::kill(-pgid_, sig);
  if (cgroup_) cgroup_->Signal(sig);
}

void RunGroup::Kill() const {
  if (cgroup_) cgroup_->Kill();
  Signal(SIGKILL);
}

}  // namespace halvo::daemon
