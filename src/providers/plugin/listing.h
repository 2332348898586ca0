// "agent.plugins": the loaded plugins and whether each answers now.
#pragma once

#include <memory>

#include "core/context.h"
#include "protocol/agent_records.h"
#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::plugin {

// One record per registered plugin provider, in the registry's order (by
// runtime type). "enabled" and "status" come from the provider's
// availability, not the manifest's flag, so each record costs a probe: up
// to 5 s for a plugin that does not answer, taken one after another.
protocol::PluginsResult listPlugins(const Context& ctx, const runtime::Registry& registry);

// Registers "agent.plugins" (params ignored).
void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::plugin
