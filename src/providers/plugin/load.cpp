/*
 * Turns discovered manifests into providers, in discovery order.
 */
#include "providers/plugin/load.h"

#include "providers/plugin/manifest.h"
#include "providers/plugin/provider.h"

namespace halvo::plugin {

std::vector<std::shared_ptr<runtime::Provider>> LoadProviders(const std::filesystem::path& data_dir,
                                                              logger::Logger& log) {
  auto manifests = Discover(PluginDir(data_dir));
  if (!manifests) {
    log.Error("loading plugins failed", {{"err", manifests.error()}});
    // The caller gets the same empty list as when no manifest exists; only the log differs.
    return {};
  }
  std::vector<std::shared_ptr<runtime::Provider>> out;
  for (auto& m : *manifests) {
    // Logged before the move below, which may leave m's fields empty.
    log.Info("loaded plugin", {{"name", m.name}, {"runtime_type", m.runtime_type}, {"version", m.version}});
    out.push_back(NewProvider(std::move(m)));
  }
  return out;
}

}  // namespace halvo::plugin
