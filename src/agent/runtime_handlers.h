// The provider-neutral runtime methods: "ping", "runtime.list",
// "runtime.get", "runtime.metrics", "runtime.action", "runtime.create",
// "runtime.update", "runtime.inspect", "runtime.remove", "runtime.exec" and
// the "runtime.logs" stream.
//
// Each handler names a runtime by type and identifier, finds the provider in
// the registry, asks it for the runtime, and calls the optional operation if
// the runtime offers it (found by its interface, never by capability bits);
// a missing operation is answered "not_supported". Provider errors reach the
// control plane through perr.
//
// The handlers keep no state of their own; they may run concurrently, also
// for the same runtime, so providers and runtimes must tolerate that.
#pragma once

#include <cstddef>
#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::agent {

// Most output of one stream that runtime.exec captures; the rest is dropped
// and the result is marked truncated.
inline constexpr std::size_t kExecOutputLimit = 1 << 20;

// Registers the handlers above, bound to registry, in the order the method
// table lists them.
void registerCoreHandlers(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::agent
