/*
 * Picks the plugin providers out of the registry and pairs each manifest with a fresh availability
 * result.
 */
#include "providers/plugin/listing.h"

#include <memory>

#include "providers/plugin/provider.h"

namespace halvo::plugin {

std::vector<LoadedPlugin> ListPlugins(const Context& ctx, const runtime::Registry& registry) {
  std::vector<LoadedPlugin> out;
  for (const auto& p : registry.Providers()) {
    // The cast gives null for a provider of another kind.
    auto plugin = std::dynamic_pointer_cast<Provider>(p);
    if (!plugin) continue;
    out.push_back({.manifest = plugin->Manifest(), .availability = plugin->Availability(ctx)});
  }
  return out;
}

}  // namespace halvo::plugin
