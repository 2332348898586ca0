// The provider-neutral runtime calls: "runtime.list", "runtime.get",
// "runtime.metrics", "runtime.action", "runtime.create", "runtime.update",
// "runtime.inspect", "runtime.remove" and "runtime.exec"; and how every
// method that names a runtime by type and identifier finds it.
//
// Each handler finds the provider in the registry, asks it for the runtime,
// and calls the optional operation if the runtime offers it (found by its
// interface, never by capability bits); a missing operation is answered
// "not_supported". Provider errors reach the control plane through the
// runtime model's wire rules.
//
// The handlers keep no state of their own; they may run concurrently, also
// for the same runtime, so providers and runtimes must tolerate that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "rpc/rpc.h"
#include "runtime/interfaces.h"
#include "runtime/registry.h"

namespace halvo::methods {

// Most output of one stream that runtime.exec captures; the rest is dropped
// and the result is marked truncated.
inline constexpr std::size_t kExecOutputLimit = 1 << 20;

// Registers the calls above, bound to registry, in the order the method
// table lists them.
void RegisterRuntimeMethods(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry);

// The runtime a request names by type and identifier; the registry's or the
// provider's error (not found, unavailable) as it is.
Result<std::shared_ptr<runtime::Runtime>> ResolveRuntime(const Context& ctx, const runtime::Registry& registry,
                                                         const std::string& type, const std::string& id);

// "runtime: operation not supported: <what> on <type>".
Error OperationNotSupported(std::string_view what, std::string_view type);

// The optional operation I of the runtime that params (any record with type
// and id) name, or OperationNotSupported(what, params.type) when it has none.
template <class I, class Params>
Result<std::shared_ptr<I>> ResolveOperation(const Context& ctx, const runtime::Registry& registry, const Params& params,
                                            std::string_view what) {
  auto rt = ResolveRuntime(ctx, registry, params.type, params.id);
  if (!rt) return Fail(rt.error());
  auto op = runtime::As<I>(*rt);
  if (!op) return Fail(OperationNotSupported(what, params.type));
  return op;
}

}  // namespace halvo::methods
