#include "app/providers.h"

#include <filesystem>

#include "providers/compose/provider.h"
#include "providers/daemon/provider.h"
#include "providers/docker/provider.h"
#include "providers/plugin/load.h"
#include "providers/systemd/provider.h"

namespace halvo::app {

Result<void> RegisterProviders(runtime::Registry& registry, const std::shared_ptr<logger::Logger>& log,
                               const config::Agent& cfg, std::shared_ptr<FdStore> store) {
  // The built-in providers go first, so that a plugin claiming a built-in
  // type is the one refused. Order: Docker, Compose, systemd, daemon, then
  // plugins.
  std::vector<std::shared_ptr<runtime::Provider>> providers;
  // Building it only stores the Engine client: nothing is dialled and no
  // thread started until the first request or availability check.
  auto docker_provider = docker::NewProvider(std::make_shared<docker::Client>());
  providers.push_back(docker_provider);
  // Compose shares the Engine client for its metrics.
  providers.push_back(
      compose::NewProvider((std::filesystem::path(cfg.data_dir) / "compose").string(), docker_provider->Client()));
  // systemd reports itself unavailable where it is not the init system.
  providers.push_back(systemd::NewProvider());
  // Building it loads the stored daemons and starts those marked autostart;
  // a data directory it cannot use fails the start.
  auto daemons = daemon::NewProvider(cfg.data_dir, log, std::move(store));
  if (!daemons) return Fail(daemons.error());
  providers.push_back(*daemons);
  // Last, so a plugin never takes a built-in type.
  for (auto& p : plugin::LoadProviders(cfg.data_dir, *log)) {
    // A plugin the host's owner refused is not served at all.
    if (cfg.policy.Denies(std::string(config::kDenyPluginPrefix) + std::string(p->Type().str()))) {
      log->Info("plugin refused by local policy", {{"type", p->Type()}});
      continue;
    }
    providers.push_back(std::move(p));
  }
  RegisterInOrder(registry, *log, providers);
  return Ok();
}

void RegisterInOrder(runtime::Registry& registry, logger::Logger& log,
                     const std::vector<std::shared_ptr<runtime::Provider>>& providers) {
  for (const auto& p : providers) {
    if (auto r = registry.Register(p); !r) {
      log.Error("registering provider failed", {{"type", p ? p->Type() : runtime::Type()}, {"err", r.error()}});
    }
  }
}

}  // namespace halvo::app
