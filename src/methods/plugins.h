// "agent.plugins": the loaded plugins as the control plane sees them.
//
// Never answers with an error. Each call probes every plugin, one after
// another (up to 5 s for one that does not answer). The handler may run on
// many threads at once.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::methods {

// Registers "agent.plugins" (params ignored) over the plugin providers of
// registry.
void RegisterPluginMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::methods
