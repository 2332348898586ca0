#include "providers/daemon/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/small_file.h"

namespace halvo::daemon {
namespace {

// statfs's f_type of a cgroup v2 mount (linux/magic.h).
constexpr long kCgroup2Magic = 0x63677270;
constexpr std::size_t kMaxCgroupFile = 1 << 20;

Result<void> WriteControl(const std::filesystem::path& file, std::string_view text) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + file.string(), errno));
  if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Fail(Error::FromErrno("write " + file.string(), errno));
  }
  return Ok();
}

}  // namespace

Result<void> Cgroup::Add(pid_t pid) const { return WriteControl(dir_ / "cgroup.procs", std::to_string(pid)); }

bool Cgroup::Populated() const {
  auto text = ReadSmallFile(dir_ / "cgroup.events", kMaxCgroupFile);
  if (!text) return !IsErrno(text.error(), ENOENT);
  return text->find("populated 0") == std::string::npos;
}

std::vector<pid_t> Cgroup::Members() const {
  std::vector<pid_t> out;
  auto text = ReadSmallFile(dir_ / "cgroup.procs", kMaxCgroupFile);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    pid_t pid = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() && pid > 0) out.push_back(pid);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void Cgroup::Signal(int sig) const {
  for (pid_t pid : Members()) (void)::kill(pid, sig);
}

void Cgroup::Kill() const {
  if (WriteControl(dir_ / "cgroup.kill", "1")) return;
  Signal(SIGKILL);
}

void Cgroup::Remove() const { (void)::rmdir(dir_.c_str()); }

std::string CgroupTree::UnifiedPath(std::string_view self_cgroup) {
  while (!self_cgroup.empty()) {
    const std::size_t end = self_cgroup.find('\n');
    const std::string_view line = self_cgroup.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    self_cgroup.remove_prefix(end + 1);
  }
  return "";
}

std::shared_ptr<CgroupTree> CgroupTree::Detect(const std::filesystem::path& cgroup_root, std::string_view self_cgroup,
                                               std::string* why) {
  struct statfs fs {};
  if (::statfs(cgroup_root.c_str(), &fs) != 0) {
    *why = fmt::format("{}: {}", cgroup_root.string(), Error::FromErrno("statfs", errno).Message());
    return nullptr;
  }
  if (fs.f_type != kCgroup2Magic) {
    *why = fmt::format("{} is not a cgroup v2 hierarchy", cgroup_root.string());
    return nullptr;
  }
  const std::string self = UnifiedPath(self_cgroup);
  if (self.empty() || self.front() != '/') {
    *why = "the agent's cgroup is unknown";
    return nullptr;
  }
  // "/" would be the root: never make the daemons' cgroups beside the
  // host's own slices.
  if (self == "/") {
    *why = "the agent runs in the root cgroup";
    return nullptr;
  }
  // A unit's cgroup is systemd's unless the unit delegates it, which
  // systemd marks on the cgroup: without that, making cgroups in it would
  // fight the service manager.
  const std::filesystem::path own = cgroup_root / std::filesystem::path(self).relative_path();
  const std::string unit = std::filesystem::path(self).filename().string();
  if ((unit.ends_with(".service") || unit.ends_with(".scope")) &&
      ::getxattr(own.c_str(), "trusted.delegate", nullptr, 0) < 0 &&
      ::getxattr(own.c_str(), "user.delegate", nullptr, 0) < 0) {
    *why = fmt::format("{} is not delegated to the agent (Delegate=yes in its unit)", self);
    return nullptr;
  }
  const std::string path = self + "/daemons";
  const std::filesystem::path dir = cgroup_root / std::filesystem::path(path).relative_path();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = fmt::format("{} (no delegation)", Error::FromErrno("mkdir " + dir.string(), errno).Message());
    return nullptr;
  }
  // Creating is not enough: moving a process needs write access to the
  // cgroup files too, which delegation grants.
  if (::access((dir / "cgroup.procs").c_str(), W_OK) != 0) {
    *why = fmt::format("{} (no delegation)", Error::FromErrno(dir.string() + "/cgroup.procs", errno).Message());
    return nullptr;
  }
  return std::shared_ptr<CgroupTree>(new CgroupTree(cgroup_root, path));
}

std::shared_ptr<CgroupTree> CgroupTree::ForThisHost(std::string* why) {
  auto self = ReadSmallFile("/proc/self/cgroup", kMaxCgroupFile);
  if (!self) {
    *why = self.error().Message();
    return nullptr;
  }
  auto tree = Detect(std::filesystem::path(kCgroupMount), *self, why);
  if (tree) return tree;
  // A hybrid host keeps its unified hierarchy, without controllers, beside
  // the v1 ones; that is all the agent needs.
  std::string unified_why;
  tree = Detect(std::filesystem::path(kCgroupMount) / "unified", *self, &unified_why);
  if (tree) return tree;
  if (!unified_why.ends_with("is not a cgroup v2 hierarchy") && unified_why.find("statfs") == std::string::npos) {
    *why = unified_why;  // there is one, but the agent may not use it
  }
  return nullptr;
}

Result<std::shared_ptr<Cgroup>> CgroupTree::Make(std::string_view name) const {
  auto cg = std::make_shared<Cgroup>(mount_, path_ + "/" + std::string(name));
  if (::mkdir(cg->Dir().c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + cg->Dir().string(), errno));
  }
  return cg;
}

std::shared_ptr<Cgroup> CgroupTree::Recorded(const std::string& path) const {
  if (!path.starts_with(path_ + "/") || path.find("/..") != std::string::npos) return nullptr;
  return std::make_shared<Cgroup>(mount_, path);
}

}  // namespace halvo::daemon
