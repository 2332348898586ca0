// The loaded plugins and whether each answers now, for whoever reports on
// them.
//
// Never fails: a plugin that does not answer is listed as unavailable with
// the reason. Safe from any thread, as the registry and providers are.
#pragma once

#include <vector>

#include "core/context.h"
#include "providers/plugin/manifest.h"
#include "runtime/records.h"
#include "runtime/registry.h"

namespace halvo::plugin {

// One registered plugin provider.
struct LoadedPlugin {
  // The manifest it was loaded from, executable resolved.
  plugin::Manifest manifest;
  // Its availability probed now, not the manifest's flag.
  runtime::Availability availability;
};

// One record per registered plugin provider, in the registry's order (by
// runtime type); other providers are left out. Each record costs a probe:
// up to 5 s for a plugin that does not answer, taken one after another.
std::vector<LoadedPlugin> ListPlugins(const Context& ctx, const runtime::Registry& registry);

}  // namespace halvo::plugin
