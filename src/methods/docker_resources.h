// The Docker resource methods: images, volumes and networks of the host's
// Engine (list, create, remove, prune) and its disk usage. These are not
// runtimes; they reach the Engine through the client of the registered
// "docker" provider.
//
// A kind other than "images", "volumes" or "networks", or a create or
// remove without the name, reference or id it needs, is answered "invalid";
// Engine failures go through the runtime model's codes (an Engine 404 is
// "not_found"). Handlers may run on many threads at once, as the client
// allows.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::methods {

// Registers "docker.resource.list", "docker.resource.create",
// "docker.resource.remove", "docker.resource.prune" and "docker.diskusage".
// The provider is looked up per request, so a registry without a "docker"
// provider answers with the registry's error rather than failing here.
void RegisterDockerResourceMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::methods
