// Building the runtime providers and registering them at start-up.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "platform/config.h"
#include "platform/fd_store.h"
#include "platform/logger.h"
#include "runtime/interfaces.h"
#include "runtime/registry.h"

namespace halvo::app {

// Builds every provider the agent serves and registers it in `registry`.
// Fails only when a provider that start-up cannot do without cannot be
// built; a provider that the registry refuses is logged and left out.
// store (may be null) keeps the daemons' pipes across restarts.
Result<void> RegisterProviders(runtime::Registry& registry, const std::shared_ptr<logger::Logger>& log,
                               const config::Agent& cfg, std::shared_ptr<FdStore> store = nullptr);

// Registers `providers` in order. A refused one (malformed or duplicate
// type) is logged at error as "registering provider failed" with "type"
// and "err"; the rest are still registered, so an earlier provider keeps a
// type that a later one also claims.
void RegisterInOrder(runtime::Registry& registry, logger::Logger& log,
                     const std::vector<std::shared_ptr<runtime::Provider>>& providers);

}  // namespace halvo::app
