// The "runtime.console" stream: the output of a runtime's main process to
// the control plane, the control plane's input to its standard input, with
// an optional replay of the runtime's last log lines first.
//
// Works for any runtime that offers runtime::ConsoleProvider (daemons,
// containers); the replay for those that also offer runtime::LogStreamer.
// The console lives exactly as long as the stream and closing it never
// stops the runtime. The stream ends cleanly when the control plane closes
// it or the console's output ends; a failed read, send or write to the
// console closes it with that error.
//
// Stateless; any number of consoles may be open at once.
#pragma once

#include <cstddef>
#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::methods {

// Output is sent in data frames of at most this many bytes.
inline constexpr std::size_t kConsoleChunk = 16 * 1024;

// Registers "runtime.console", bound to registry.
void RegisterConsoleMethods(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::methods
