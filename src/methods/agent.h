// The methods about the agent itself that need nothing but the agent:
// "ping", which answers the agent's local time so that the control plane
// can tell the agent is responsive and how far its clock is off.
//
// Stateless; safe for concurrent use.
#pragma once

#include "rpc/rpc.h"

namespace halvo::methods {

// Registers "ping".
void RegisterAgentMethods(rpc::RpcRegistry& rpc);

}  // namespace halvo::methods
