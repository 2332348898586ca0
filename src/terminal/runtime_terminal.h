// Terminals inside runtimes (a container's shell, a daemon's), opened
// through whichever provider serves the runtime's type.
#pragma once

#include <cstdint>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "runtime/interfaces.h"
#include "runtime/registry.h"

namespace halvo::terminal {

// The runtime's default shell on a terminal of cols x rows (no command,
// environment or user: the runtime's defaults apply). Registry and provider
// failures are returned as they are; a runtime without terminals fails with
// "runtime: operation not supported: terminal on <type>".
Result<std::unique_ptr<runtime::Terminal>> OpenRuntimeTerminal(const Context& ctx, const runtime::Registry& registry,
                                                               const runtime::Type& type, const runtime::ID& id,
                                                               std::uint16_t cols, std::uint16_t rows);

}  // namespace halvo::terminal
