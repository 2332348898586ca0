// "agent.update": the control plane's request to replace the agent's
// executable, answered with what was installed.
//
// The work is the update module's; this is its wire form. A request it
// refuses (no URL, no usable checksum, a scheme other than http(s), a
// download whose digest differs) is answered "invalid" with the refusal's
// text, a deadline "timeout", anything else "internal". The handler may run
// on many threads at once.
#pragma once

#include <memory>

#include "platform/logger.h"
#include "rpc/rpc.h"
#include "update/update.h"

namespace halvo::methods {

// Registers "agent.update". The update is logged to log and installed with
// options: by default over this executable, exiting with status 0.
void RegisterUpdateMethods(rpc::RpcRegistry& methods, std::shared_ptr<logger::Logger> log,
                           update::Options options = update::ProductionOptions());

}  // namespace halvo::methods
