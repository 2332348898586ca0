// One daemon as the runtime model sees it: a thin handle on its supervisor
// record (many handles may share one record).
#pragma once

#include <memory>

#include "providers/daemon/supervisor.h"
#include "runtime/interfaces.h"

namespace halvo::daemon {

class DaemonRuntime : public runtime::Runtime,
                      public runtime::ConsoleProvider,
                      public runtime::FileRooter,
                      public runtime::Inspector,
                      public runtime::Killer,
                      public runtime::LogStreamer,
                      public runtime::MetricsProvider,
                      public runtime::Updater {
 public:
  explicit DaemonRuntime(std::shared_ptr<Supervisor> p) : proc_(std::move(p)) {}

  runtime::ID ID() const override;
  runtime::Type Type() const override;
  Result<void> Start(const Context& ctx) override;
  // Graceful stop with opts.timeout (0: the spec's); opts.signal is not
  // used, the spec's stop signal is. Blocks until the process is gone.
  Result<void> Stop(const Context& ctx, const runtime::StopOptions& opts) override;
  // Stop as above, then start; starts a daemon that is not active.
  Result<void> Restart(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<runtime::Status> Status(const Context& ctx) override;

  Result<std::unique_ptr<runtime::Console>> Console(const Context& ctx) override;
  // The working directory; the daemon's own directory protects its
  // spec.json, daemon.log, daemon.log.1 and run.json.
  Result<std::vector<runtime::FileRoot>> FileRoots(const Context& ctx) override;
  // {"spec":..., "pid":..., "workingDir":..., "status":...}
  Result<json::RawJson> Inspect(const Context& ctx) override;
  // SIGKILL to the process group, whatever signal is named.
  Result<void> Kill(const Context& ctx, const std::string& signal) override;
  Result<std::unique_ptr<runtime::LogStream>> Logs(const Context& ctx, const runtime::LogOptions& opts) override;
  Result<runtime::Metrics> Metrics(const Context& ctx) override;
  // Stores the new spec (the name stays); an active daemon is stopped and
  // started again under it.
  Result<void> Update(const Context& ctx, const runtime::Spec& spec) override;

 private:
  const std::shared_ptr<Supervisor> proc_;
};

// The daemon spec in a runtime spec's config, with the runtime spec's name.
// Fails with "runtime: invalid spec: daemon config: <decoder message>".
Result<Spec> DecodeConfig(const runtime::Spec& spec);

}  // namespace halvo::daemon
