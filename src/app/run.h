// The process entry: read the configuration, set up logging, wire the
// providers and run the agent until SIGINT or SIGTERM.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "platform/config.h"
#include "platform/logger.h"
#include "runtime/registry.h"

namespace halvo::app {

// Runs the agent to the end. Succeeds after an orderly shutdown by SIGINT
// or SIGTERM; fails only at start-up, with "load config: ...",
// "init logger: ..." or "register providers: ...". Must be called from the
// main thread before any other thread exists (see SignalCancel).
Result<void> run();

// Serves the control plane until ctx ends; returns success then.
Result<void> runAgent(const Context& ctx, const std::shared_ptr<logger::Logger>& log,
                      const std::shared_ptr<runtime::Registry>& registry, const config::Agent& cfg);

}  // namespace halvo::app
