// The host owner's policy (HALVO_AGENT_DENY, HALVO_AGENT_FILE_ROOTS),
// applied to the method tables once at start: what it refuses is refused
// whatever a control plane asks, and the hello tells the control plane so,
// that it may hide those actions.
//
// - A denied family's methods answer "not_supported" with a message naming
//   the setting; a denied plugin's runtime type is refused the same way by
//   every runtime method, terminal and console.
// - With file roots, every file operation is confined to them in addition
//   to the roots its request grants: the roots in force are the
//   intersection of the two (a granted root inside a host root stays as
//   granted, a host root inside a granted root takes its place, anything
//   else is dropped), and a request granting nothing is confined to the
//   host roots. A path named outside them is refused up front with a
//   message naming the setting ("invalid", as any confinement refusal).
#pragma once

#include <string>
#include <vector>

#include "platform/config.h"
#include "rpc/rpc.h"

namespace halvo::app {

// Replaces or wraps the handlers of methods the policy limits.
void ApplyLocalPolicy(rpc::RpcRegistry& methods, const config::Policy& policy);

// The hello's features that announce the policy: "policy.deny:<family>"
// per denied family and "policy.fileRoots:<root>:<root>..." when roots
// are set.
std::vector<std::string> PolicyFeatures(const config::Policy& policy);

}  // namespace halvo::app
