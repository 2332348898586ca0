// The agent's answer to an update's self-test: before a downloaded build
// takes the place of the running one, it is started with
// HALVO_AGENT_SELF_TEST=1 and must write its version and exit 0
// (update::SelfTest). The answer goes through the same entry, libraries
// and build information as a real start, so a build cut short, one
// missing a library or one that crashes on loading fails it.
#pragma once

namespace halvo::app {

// Whether this start is a self-test (the variable is exactly "1").
bool SelfTestRequested();

// Writes the version and a newline to standard output; returns the exit
// status (0, or 1 when the answer could not be written).
int AnswerSelfTest();

}  // namespace halvo::app
