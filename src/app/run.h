// The process entry: read the configuration, set up logging, wire the
// providers and run the agent until SIGINT or SIGTERM.
#pragma once

#include "core/error.h"

namespace halvo::app {

// Runs the agent to the end. Succeeds after an orderly shutdown by SIGINT
// or SIGTERM; fails only at start-up, with "load config: ...",
// "init logger: ..." or "register providers: ...". Must be called from the
// main thread before any other thread exists (see SignalCancel).
Result<void> Run();

}  // namespace halvo::app
