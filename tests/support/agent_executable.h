// Where the halvo-agent executable under test is.
#pragma once

#include <string>

namespace halvo::testsupport {

// The halvo-agent built beside the tests: under $HALVO_BUILD_DIR (set by
// ctest) or, when a test binary is run by hand, next to that binary.
std::string AgentExecutable();

}  // namespace halvo::testsupport
