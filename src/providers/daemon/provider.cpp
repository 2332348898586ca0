#include "providers/daemon/provider.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/small_file.h"
#include "providers/daemon/runtime.h"
#include "providers/daemon/spec_file.h"
#include "runtime/errors.h"

namespace halvo::daemon {
namespace {

// Daemon directories are the agent's and the operator's alone.
constexpr mode_t kDaemonDirMode = 0750;

runtime::CapabilitySet DaemonCapabilities() {
  using namespace runtime;
  // The set is fixed and says nothing of a daemon's state: a console is listed here, yet opening
  // one on a daemon that is not active still fails.
  return NewCapabilitySet(kCapCreate, kCapRemove, kCapStart, kCapStop, kCapRestart, kCapKill, kCapLogs, kCapMetrics,
                          kCapHealth, kCapInspect, kCapUpdate, kCapConsole);
}

std::shared_ptr<CgroupTree> DetectCgroups(logger::Logger& log) {
  std::string why;
  auto tree = CgroupTree::ForThisHost(&why);
  if (tree) {
    log.Info("daemons are supervised in cgroups",
             {{"dir", (tree->Mount() / std::filesystem::path(tree->Path()).relative_path()).string()}});
  } else {
    log.Info("daemons are supervised by process group", {{"err", why}});
  }
  return tree;
}

Error NotFound(std::string_view name) { return WrapSuffix(runtime::kErrNotFound, fmt::format("daemon {}", name)); }

}  // namespace

Provider::Provider(std::filesystem::path data_dir, std::shared_ptr<logger::Logger> log, std::shared_ptr<FdStore> store,
                   std::size_t max_daemons)
    : data_dir_(std::move(data_dir)),
      log_(std::move(log)),
      tasks_(std::make_shared<TaskGroup>(Context::Background())),
      store_(std::move(store)),
      cgroups_(DetectCgroups(*log_)),
      max_daemons_(max_daemons) {}

Provider::~Provider() {
  // Cancel has to come before Wait, which is given no deadline and would otherwise last as long as
  // the supervision tasks do.
  tasks_->Cancel();
  tasks_->Wait(Context::Background());
}

runtime::Availability Provider::Availability(const Context&) { return runtime::Availability{true, "builtin", ""}; }

runtime::CapabilitySet Provider::Capabilities() const { return DaemonCapabilities(); }

Result<std::shared_ptr<runtime::Runtime>> Provider::Get(const Context&, const runtime::ID& id) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(id.str());
  if (it == procs_.end()) return Fail(NotFound(id.str()));
  return std::shared_ptr<runtime::Runtime>(std::make_shared<DaemonRuntime>(it->second));
}

Result<std::vector<runtime::Descriptor>> Provider::List(const Context&) {
  // Each supervisor is asked for its state while mu_ is held, which is the permitted lock order.
  // The map keeps its keys sorted, so the list comes out in name order.
  std::lock_guard lock(mu_);
  std::vector<runtime::Descriptor> out;
  out.reserve(procs_.size());
  for (const auto& [name, p] : procs_) {
    runtime::Descriptor d;
    d.id = runtime::ID(name);
    d.type = kType;
    d.name = name;
    d.labels = {{"workingDir", p->WorkingDir()}};
    d.status = p->SnapshotStatus();
    out.push_back(std::move(d));
  }
  return out;
}

// The name becomes a path component here, so it must have passed Validate. The directory has to
// exist before the spec can be written into it.
Result<std::filesystem::path> Provider::SaveSpec(const Spec& spec) {
  const std::filesystem::path dir = data_dir_ / spec.name;
  if (auto r = MakeDirectories(dir, kDaemonDirMode); !r) return Fail(Wrap("daemon: create dir", r.error()));
  if (auto r = WriteSpecFile(dir, spec); !r) return Fail(r.error());
  return dir;
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Create(const Context&, const runtime::Spec& rspec) {
  auto spec = DecodeConfig(rspec);
  if (!spec) return Fail(spec.error());
  spec->Normalize();
  if (auto r = spec->Validate(); !r) return Fail(r.error());

  std::lock_guard lock(mu_);
  if (procs_.contains(spec->name)) {
    return Fail(WrapSuffix(runtime::kErrAlreadyExists, fmt::format("daemon {}", spec->name)));
  }
  if (procs_.size() >= max_daemons_) {
    return Fail(WrapSuffix(runtime::kErrUnavailable, fmt::format("too many daemons (limit {}, running on {} threads)",
                                                                 max_daemons_, tasks_->Running())));
  }
  auto dir = SaveSpec(*spec);
  if (!dir) return Fail(dir.error());
  auto p = Supervisor::Create(*dir, log_, *spec, tasks_, store_, cgroups_);
  procs_.emplace(spec->name, p);
  if (spec->auto_start) {
    if (auto r = p->Start(); !r) {
      log_->Error("autostart on create failed", {{"daemon", spec->name}, {"err", r.error()}});
    }
  }
  return std::shared_ptr<runtime::Runtime>(std::make_shared<DaemonRuntime>(p));
}

Result<void> Provider::Remove(const Context&, const runtime::ID& id, const runtime::RemoveOptions& opts) {
  std::shared_ptr<Supervisor> p;
  {
    // Only the pointer is taken under the lock. Stop waits for the process to end, and other
    // daemons must stay reachable meanwhile.
    std::lock_guard lock(mu_);
    auto it = procs_.find(id.str());
    if (it == procs_.end()) return Fail(NotFound(id.str()));
    p = it->second;
  }
  const runtime::State state = p->State();
  if (state.IsActive() && !opts.force) {
    return Fail(
        WrapSuffix(runtime::kErrInvalidTransition, fmt::format("daemon {} is {} (use force)", id.str(), state.str())));
  }
  p->Stop(false, Duration::zero());
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(id.str());
    // The table was unlocked during the stop, so the name may by now be gone or belong to a newly
    // created daemon. Comparing the pointers keeps such a newcomer in the table.
    if (it != procs_.end() && it->second == p) procs_.erase(it);
  }
  if (opts.purge) {
    std::error_code ec;
    std::filesystem::remove_all(p->Dir(), ec);
    if (ec) return Fail(Error::FromErrno("remove " + p->Dir().string(), ec.value()));
    return Ok();
  }
  // Without purge just the spec goes, which is enough to keep LoadAll from bringing the daemon
  // back; its other files stay. The entry has already left the table, so an error here concerns
  // the file alone.
  const std::string spec_path = (p->Dir() / kSpecFileName).string();
  if (::unlink(spec_path.c_str()) != 0) return Fail(Error::FromErrno("remove " + spec_path, errno));
  return Ok();
}

void Provider::StopAll() {
  std::vector<std::shared_ptr<Supervisor>> all;
  {
    std::lock_guard lock(mu_);
    // A daemon created after this copy is not stopped. The entries stay in the table, so the
    // daemons can be started again.
    for (const auto& [name, p] : procs_) all.push_back(p);
  }
  for (const auto& p : all) p->Stop(false, Duration::zero());
}

Result<void> Provider::LoadAll() {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) entries.push_back(it->path());
  }
  if (ec) return Fail(Wrap("daemon: read data dir", Error::FromErrno(data_dir_.string(), ec.value())));
  std::sort(entries.begin(), entries.end());

  for (const auto& dir : entries) {
    const std::string entry = dir.filename().string();
    auto spec = ReadSpecFile(dir);
    if (!spec) {
      if (spec.error().read) {
        log_->Warn("skipping daemon with bad spec", {{"dir", entry}, {"err", spec.error().err}});
      } else {
        log_->Warn("skipping daemon without spec", {{"dir", entry}, {"err", spec.error().err}});
      }
      continue;
    }
    spec->Normalize();
    auto p = Supervisor::Create(dir, log_, *spec, tasks_, store_, cgroups_);
    std::shared_ptr<Supervisor> replaced;
    {
      std::lock_guard lock(mu_);
      auto& slot = procs_[spec->name];
      replaced = std::exchange(slot, p);
    }
    // Two directories claiming one name: the later one wins, and the
    // earlier one must not be left running unsupervised.
    if (replaced) replaced->Stop(false, Duration::zero());
    // A process the previous agent left running is taken back, never
    // started a second time.
    if (p->AdoptLeftover()) continue;
    if (spec->auto_start) {
      if (auto r = p->Start(); !r) {
        log_->Error("autostart failed", {{"daemon", spec->name}, {"err", r.error()}});
      }
    }
  }
  return Ok();
}

Result<std::shared_ptr<Provider>> NewProvider(const std::filesystem::path& data_dir,
                                              std::shared_ptr<logger::Logger> log, std::shared_ptr<FdStore> store) {
  const std::filesystem::path dir = data_dir / "daemons";
  if (auto r = MakeDirectories(dir, kDaemonDirMode); !r) return Fail(Wrap("daemon: create data dir", r.error()));
  // store is copied rather than moved because it is used again below.
  auto provider = std::make_shared<Provider>(dir, std::move(log), store);
  if (auto r = provider->LoadAll(); !r) return Fail(r.error());
  // What no loaded daemon took back belongs to one removed meanwhile (or
  // to a directory that lost its spec): its pipes would only be held open.
  if (store) {
    for (const auto& name : store->Unclaimed("daemon.")) store->Remove(name);
  }
  return provider;
}

}  // namespace halvo::daemon
