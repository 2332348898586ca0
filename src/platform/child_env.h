// The environment every child of the agent starts with: the agent's own,
// minus the secrets the agent holds.
//
// A host shell, a supervised daemon or a plugin has no business with the
// agent's bearer token, and a daemon that prints its environment would
// hand it to whoever reads its log. So:
//   - HALVO_AGENT_TOKEN is dropped;
//   - a proxy variable (any name ending in "_proxy", in any letter case)
//     and HALVO_AGENT_SERVER_URL keep their value without its user
//     information ("http://user:pw@proxy:3128" becomes
//     "http://proxy:3128"): the child still finds the proxy, which then
//     asks it for credentials of its own, rather than going around it.
// Everything else passes unchanged, in the agent's order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo::process {

// The process's own environment without its secrets.
std::vector<std::string> ChildEnvironment();

// env ("NAME=value" entries) without the secrets named above.
std::vector<std::string> WithoutSecrets(const std::vector<std::string>& env);

// A URL's value without the user information of its authority; unchanged
// when there is none. Also takes the scheme-less "user:pw@host:port".
std::string WithoutUserInfo(std::string_view url);

}  // namespace halvo::process
