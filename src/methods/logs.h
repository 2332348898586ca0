// The "runtime.logs" stream: a runtime's log lines to the control plane,
// one data frame each holding the JSON text of one line record, the
// backlog first and then, when asked to follow, lines as they come.
//
// Works for any runtime that offers runtime::LogStreamer. The provider's
// log stream is closed on every way out of the handler, so that a follow
// (a process, a connection) never outlives the stream. A clean end of the
// log, or the stream closed by the control plane, closes the stream without
// an error; a read error closes it with that error's wire code.
//
// Stateless; streams for the same runtime may run concurrently.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::methods {

// Registers "runtime.logs", bound to registry.
void RegisterLogMethods(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::methods
