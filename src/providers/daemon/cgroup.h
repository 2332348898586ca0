// One cgroup per daemon run, where the host lets the agent make them: a
// cgroup holds every process the run starts, whatever they do with
// sessions and process groups, so a stop reaches them all and the run ends
// only when the last one is gone.
//
// Which hosts get them: a unified (v2) hierarchy at /sys/fs/cgroup (or, on
// a hybrid host, at /sys/fs/cgroup/unified) in which the agent may create
// cgroups below its own. Under systemd that takes `Delegate=yes` in the
// agent's unit (systemd marks the cgroup with a "delegate" attribute, from
// version 251 on); outside a unit (a container, a shell) a writable cgroup
// is enough, but never the root cgroup. Everywhere else (v1-only hosts, no
// delegation, a read-only cgroup file system) there is no CgroupTree and
// the supervisor falls back on process groups.
//
// A run's leader is moved into its cgroup right after it starts; what it
// starts in that instant stays in its process group, which is signalled
// as well.
//
// The agent's own cgroup gets a child "daemons" with one child per daemon.
// No controller is enabled, so the agent may stay in its own cgroup.
//
// Thread-safe: the objects only name directories; the kernel's files do
// the rest.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvo::daemon {

// Where the unified hierarchy is mounted.
inline constexpr std::string_view kCgroupMount = "/sys/fs/cgroup";

class Cgroup {
 public:
  // The cgroup at path ("/a/b", as /proc/<pid>/cgroup names it) in the
  // hierarchy mounted at mount.
  Cgroup(const std::filesystem::path& mount, std::string path)
      : path_(std::move(path)), dir_(mount / std::filesystem::path(path_).relative_path()) {}

  const std::string& Path() const { return path_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Moves pid into the cgroup (its later children are born there).
  Result<void> Add(pid_t pid) const;
  // Whether any process is left in it ("populated 1" in cgroup.events).
  // A cgroup that cannot be read counts as populated: a stop then waits
  // for its grace instead of declaring processes gone that may run.
  bool Populated() const;
  // The processes in it now.
  std::vector<pid_t> Members() const;
  // Sends sig to every member.
  void Signal(int sig) const;
  // Kills every member at once through cgroup.kill (Linux 5.14), or member
  // by member on older kernels.
  void Kill() const;
  // Removes the (empty) cgroup; failures are ignored.
  void Remove() const;

 private:
  const std::string path_;
  const std::filesystem::path dir_;
};

class CgroupTree {
 public:
  // The tree below the agent's own cgroup when this host can give the
  // agent cgroups, else null with the reason in *why (for the start-up
  // log). cgroup_root is the mount point ("/sys/fs/cgroup"), self_cgroup
  // the content of /proc/self/cgroup.
  static std::shared_ptr<CgroupTree> Detect(const std::filesystem::path& cgroup_root, std::string_view self_cgroup,
                                            std::string* why);
  // Detect on this host: /sys/fs/cgroup, then /sys/fs/cgroup/unified.
  static std::shared_ptr<CgroupTree> ForThisHost(std::string* why);

  // The agent's cgroup path in the unified hierarchy from the content of
  // /proc/self/cgroup (the "0::" line), or empty when there is none.
  static std::string UnifiedPath(std::string_view self_cgroup);

  const std::filesystem::path& Mount() const { return mount_; }
  // The path of "daemons" ("/system.slice/halvo-agent.service/daemons").
  const std::string& Path() const { return path_; }

  // The cgroup of daemon `name`, made when missing.
  Result<std::shared_ptr<Cgroup>> Make(std::string_view name) const;
  // The cgroup a run record names, when it lies in this tree.
  std::shared_ptr<Cgroup> Recorded(const std::string& path) const;

 private:
  CgroupTree(std::filesystem::path mount, std::string path) : mount_(std::move(mount)), path_(std::move(path)) {}
  const std::filesystem::path mount_;
  const std::string path_;
};

}  // namespace halvo::daemon
