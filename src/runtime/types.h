// The scalar vocabulary of runtimes: runtime types, identifiers, lifecycle
// states, health verdicts and log sources.
//
// All are plain strings with a name of their own (see StrongString), so a
// provider can report a value this file does not list ("unknown", a
// provider-specific health) without any conversion. The constants below are
// the values the agent itself knows.
//
// Everything here is an immutable value or a constant table; any thread may
// use it without locking.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/strong_string.h"

namespace halvo::runtime {

// The pattern every runtime type must match: a lower-case ASCII letter, then
// 1 to 31 lower-case letters, digits or hyphens.
inline constexpr std::string_view kTypePattern = "^[a-z][a-z0-9-]{1,31}$";

// The runtime type a provider serves ("docker", "daemon", a plugin's type).
// It keys the provider registry.
struct Type : StrongString<Type> {
  using StrongString::StrongString;

  // Fails unless the type matches kTypePattern, with
  // `runtime: invalid spec: type "X" must match ^[a-z][a-z0-9-]{1,31}$`
  // wrapping kErrInvalidSpec.
  Result<void> Validate() const;
};

// Identifies one runtime within its provider: a container id, a project,
// unit or daemon name, a plugin-assigned id.
struct ID : StrongString<ID> {
  using StrongString::StrongString;

  // Fails for the empty identifier ("%w: id must not be empty" around
  // kErrInvalidSpec); any other text is left for the provider to judge.
  Result<void> Validate() const;
};

// A lifecycle state as a provider observes it.
struct State : StrongString<State> {
  using StrongString::StrongString;

  // True for the states in which the runtime holds resources: starting,
  // running, degraded, paused and stopping. False for everything else,
  // including "unknown", the empty state and any value not listed here.
  bool IsActive() const;

  // Whether the lifecycle permits moving from this state to next. Purely
  // descriptive: providers report what they observe and are not held to it.
  bool CanTransitionTo(const State& next) const;

  // Fails unless the state is one of the constants below ("unknown"
  // included), with "%w: unknown state %q" around kErrInvalidSpec.
  Result<void> Validate() const;
};

// A health verdict.
struct Health : StrongString<Health> {
  using StrongString::StrongString;
};

// The origin of one log line.
struct LogSource : StrongString<LogSource> {
  using StrongString::StrongString;
};

// Defined, never started.
inline const State kStateCreated{"created"};
// Being started, or waiting to be started again.
inline const State kStateStarting{"starting"};
inline const State kStateRunning{"running"};
// Running, but some of its parts are not.
inline const State kStateDegraded{"degraded"};
// Suspended.
inline const State kStatePaused{"paused"};
// Being stopped.
inline const State kStateStopping{"stopping"};
// Ended normally, or inactive.
inline const State kStateStopped{"stopped"};
// Ended in failure.
inline const State kStateFailed{"failed"};
// What a provider reports when it cannot map what it observes. Not part of
// the lifecycle: no transition leads to or from it.
inline const State kStateUnknown{"unknown"};

inline const Health kHealthHealthy{"healthy"};
inline const Health kHealthUnhealthy{"unhealthy"};
// A health check that has not decided yet.
inline const Health kHealthStarting{"starting"};
// The provider cannot judge.
inline const Health kHealthUnknown{"unknown"};

// The runtime's own output streams.
inline const LogSource kLogSourceStdout{"stdout"};
inline const LogSource kLogSourceStderr{"stderr"};
// Lines the agent writes about the runtime, and lines that could not be
// attributed to either stream.
inline const LogSource kLogSourceSystem{"system"};

}  // namespace halvo::runtime
