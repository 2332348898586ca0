// The build information of halvo-agent-crashing: a build that passes its
// self-test and then crashes on every real start, after it has read the
// pending update's marker and before it could connect, for the end-to-end
// test of the roll-back. Linked ahead of the platform library, so this
// definition is the one taken.
#include <sys/resource.h>

#include <cstdlib>

#include "platform/version.h"

namespace halvo::version {

BuildInfo Get() {
  if (std::getenv("HALVO_AGENT_SELF_TEST") == nullptr) {
    const rlimit none{0, 0};  // a crash, not a core file in the test's directory
    ::setrlimit(RLIMIT_CORE, &none);
    std::abort();
  }
  return BuildInfo{
      .version = "v99.0.0-crashing",
      .commit = "crashing",
      .build_time = "2026-01-01T00:00:00Z",
      .toolchain = "test",
      .platform = "linux/test",
  };
}

}  // namespace halvo::version
