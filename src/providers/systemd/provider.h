// The host's systemd units as runtimes of the type "systemd", controlled
// through "systemctl" and read through "journalctl".
//
// Neither the provider nor its runtimes hold state: every operation runs a
// command and reads its output, so any number of requests may run at once.
// Units are neither created nor removed here: the control plane writes unit
// files with the file manager and then asks for "daemon-reload".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "execx/probe_cache.h"
#include "providers/systemd/units.h"
#include "runtime/interfaces.h"

namespace halvo::systemd {

// Examined to tell whether systemd is the init system.
inline constexpr std::string_view kRunDir = "/run/systemd/system";

class Provider : public runtime::Provider {
 public:
  // Not available with "systemd is not the active init system" when
  // kRunDir cannot be examined, or with systemctl's error when
  // "systemctl --version" fails; else available with systemd's version.
  // systemctl's answer is reused until the systemctl it would run changes.
  runtime::Availability Availability(const Context& ctx) override;
  runtime::CapabilitySet Capabilities() const override;
  // Always kErrNotSupported (wrapped).
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  // kErrInvalidSpec for a name that is not a unit name, kErrNotFound for a
  // unit systemd does not know (LoadState not-found); a masked unit is
  // found.
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  // The service units, loaded or not, in systemctl's order.
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  // Always kErrNotSupported (wrapped).
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return kType; }

 private:
  execx::ProbeCache<runtime::Availability> version_{[] { return execx::CommandPaths("systemctl"); }};
};

std::shared_ptr<Provider> NewProvider();

// "systemctl show <unit> --no-pager [--property=a,b]" as a map. Fails with
// "systemd: show <unit>: <runner's error>".
Result<std::map<std::string, std::string>> ShowUnit(const Context& ctx, const std::string& unit,
                                                    const std::vector<std::string>& properties = {});

// One unit, named by `unit`, which is also its identifier.
class UnitRuntime : public runtime::Runtime,
                    public runtime::FileRooter,
                    public runtime::Inspector,
                    public runtime::Killer,
                    public runtime::LogStreamer,
                    public runtime::MetricsProvider,
                    public runtime::Reloader,
                    public runtime::ActionInvoker {
 public:
  explicit UnitRuntime(std::string unit) : unit_(std::move(unit)) {}

  runtime::ID ID() const override { return runtime::ID(unit_); }
  runtime::Type Type() const override { return kType; }
  // The state and message the listing would show for the unit.
  Result<runtime::Status> Status(const Context& ctx) override;
  Result<void> Start(const Context& ctx) override;
  // systemd's own stop; the options are not used.
  Result<void> Stop(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<void> Restart(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<void> Reload(const Context& ctx) override;
  // "systemctl kill --signal=<signal>", SIGKILL when signal is empty.
  Result<void> Kill(const Context& ctx, const std::string& signal) override;
  // "enable", "disable", "mask", "unmask" of the unit, or "daemon-reload";
  // anything else is kErrNotSupported (wrapped).
  Result<void> InvokeAction(const Context& ctx, const std::string& action) override;
  // Every property, as one JSON object of strings in key order.
  Result<json::RawJson> Inspect(const Context& ctx) override;
  // The unit's WorkingDirectory when it is absolute; else none.
  Result<std::vector<runtime::FileRoot>> FileRoots(const Context& ctx) override;
  // Memory (MemoryCurrent) and task count (TasksCurrent); 0 where systemd
  // does not account them.
  Result<runtime::Metrics> Metrics(const Context& ctx) override;
  // The unit's journal; followed until the stream is closed.
  Result<std::unique_ptr<runtime::LogStream>> Logs(const Context& ctx, const runtime::LogOptions& opts) override;

 private:
  // systemctl <verb> [extra] <unit>; fails with "systemd: <verb> <unit>: ...".
  Result<void> Control(const Context& ctx, const std::string& verb, std::vector<std::string> args);

  const std::string unit_;
};

}  // namespace halvo::systemd
