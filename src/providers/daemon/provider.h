// The provider of runtime type "daemon": processes that the agent defines,
// starts and supervises itself, stored under "<data dir>/daemons" so they
// come back when the agent starts again.
//
// Thread-safe. The provider's lock guards the table of daemons only and is
// taken before any daemon's own lock, never after.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task_group.h"
#include "platform/logger.h"
#include "providers/daemon/spec.h"
#include "providers/daemon/supervisor.h"
#include "runtime/interfaces.h"

namespace halvo::daemon {

inline const runtime::Type kType{"daemon"};

// Daemons one agent creates at most. Each running daemon costs three
// threads (its supervision loop and two output copiers), eleven
// descriptors and up to 4 MiB of log ring: 512 are 1536 threads and about
// 5600 descriptors, well inside a host's defaults and the agent's own
// descriptor limit (65536), and 2 GiB of logs at worst.
inline constexpr std::size_t kMaxDaemons = 512;

class Provider : public runtime::Provider {
 public:
  // store (may be null) keeps the daemons' pipes across agent restarts.
  // Create refuses a daemon beyond max_daemons (loading never does: daemons
  // stored by an earlier agent all come back).
  Provider(std::filesystem::path data_dir, std::shared_ptr<logger::Logger> log,
           std::shared_ptr<FdStore> store = nullptr, std::size_t max_daemons = kMaxDaemons);
  // Ends the supervision tasks and waits for them, leaving every daemon's
  // process running: the agent does not stop its daemons when it exits.
  ~Provider() override;

  runtime::Availability Availability(const Context& ctx) override;
  runtime::CapabilitySet Capabilities() const override;
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return kType; }

  // Kills every daemon. Nothing in the agent calls it (daemons outlive the
  // agent); it is there for an owner that wants them gone.
  void StopAll();

  // The threads the daemons' supervision runs on now (three per running
  // daemon), which no task bound of the agent counts.
  std::size_t Threads() const { return tasks_->Running(); }

  // Reads every "<data dir>/<entry>/spec.json" in name order, skipping (with
  // a warning) entries without a readable or decodable spec, and starts
  // those marked autostart. Fails only when the directory cannot be read.
  Result<void> LoadAll();

 private:
  // Creates "<data dir>/<name>" (0750) and writes its spec.json.
  Result<std::filesystem::path> SaveSpec(const Spec& spec);

  const std::filesystem::path data_dir_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<TaskGroup> tasks_;
  const std::shared_ptr<FdStore> store_;
  // Null where the host gives the agent no cgroups (cgroup.h); detected
  // once, and logged, when the provider is made.
  const std::shared_ptr<CgroupTree> cgroups_;
  const std::size_t max_daemons_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Supervisor>> procs_;  // guarded by mu_
};

// The provider over "<data_dir>/daemons" (created with its parents, 0750),
// with the stored daemons loaded and the autostart ones started. Fails with
// "daemon: create data dir: <reason>" or LoadAll's error. Stored pipes of
// daemons that no longer exist are dropped from store once all are loaded.
Result<std::shared_ptr<Provider>> NewProvider(const std::filesystem::path& data_dir,
                                              std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<FdStore> store = nullptr);

}  // namespace halvo::daemon
