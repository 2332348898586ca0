// Why the agent is not connected, in the words of the person who has to fix
// it: the service manager's status line and the attributes of the "control-
// plane connection lost" record say which step failed and what that means
// ("connection refused by cp.example:443 (nothing listening)", "401
// Unauthorized (check HALVO_AGENT_TOKEN)"), where the error text itself
// reads as the chain of operations that produced it.
#pragma once

#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace halvo::agent {

// How far a session got before it ended.
enum class SessionStep {
  kDial,     // no connection: bad URL, lookup, TCP, proxy, TLS or WebSocket upgrade
  kWelcome,  // connected and greeted, no welcome (yet)
  kSession,  // welcomed: a session was established
};

struct ConnectionReport {
  // The step that failed: "url", "lookup", "connect", "proxy", "tls",
  // "upgrade", "welcome" or "session".
  std::string phase;
  // What happened, for an operator; never holds a credential (the error
  // texts it comes from never do).
  std::string reason;
  // Whether the control plane had welcomed the agent in this session.
  bool established = false;
};

// The report for a session that ended at step with why (RunSession's error).
ConnectionReport ExplainSessionEnd(SessionStep step, const Error& why);

// What the service manager shows while the agent is between sessions:
// "connecting to <url> (last attempt: <reason>; retrying in 8s)".
std::string RetryingStatus(std::string_view url, const ConnectionReport& report, Duration retry_in);

}  // namespace halvo::agent
