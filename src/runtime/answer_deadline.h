// How long the heartbeat and a listing of every provider wait for one
// provider.
//
// A provider reaches an outside system (the Docker Engine, "docker compose
// ls", a plugin program) that may accept a request and never answer. The
// heartbeat and an unfiltered "runtime.list" ask every provider in turn, so
// one that hangs would silence the host while it looks healthy. Each of
// their calls runs under kProviderAnswerDeadline instead: a provider that
// does not answer within it is reported unavailable with the reason, and
// the others are still reported.
#pragma once

#include <chrono>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "runtime/interfaces.h"
#include "runtime/records.h"

namespace halvo::runtime {

// A few seconds: an Engine or a compose listing answers in milliseconds
// when healthy, and three slow providers in a row still leave a heartbeat
// at a one-second interval late rather than lost.
inline constexpr Duration kProviderAnswerDeadline = std::chrono::seconds(5);

// Availability asked under the deadline; a provider that was still busy
// when it passed is unavailable, "did not answer within 5s: <its message>".
runtime::Availability AvailabilityWithin(const Context& ctx, Provider& provider,
                                         Duration deadline = kProviderAnswerDeadline);

// List under the deadline. A listing cut short by it fails with an error
// for which DidNotAnswer is true.
Result<std::vector<Descriptor>> ListWithin(const Context& ctx, Provider& provider,
                                           Duration deadline = kProviderAnswerDeadline);

// Whether err is the failure of a call whose deadline passed (and not the
// caller's own end).
bool DidNotAnswer(const Error& err);

}  // namespace halvo::runtime
