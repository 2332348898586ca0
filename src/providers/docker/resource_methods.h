// The Docker resource methods: images, volumes and networks of the host's
// Engine (list, create, remove, prune) and its disk usage. These are not
// runtimes; they reach the Engine through the client of the registered
// "docker" provider.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::docker {

// Registers "docker.resource.list", "docker.resource.create",
// "docker.resource.remove", "docker.resource.prune" and "docker.diskusage".
// The provider is looked up per request, so a registry without a "docker"
// provider answers with the registry's error rather than failing here.
void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::docker
