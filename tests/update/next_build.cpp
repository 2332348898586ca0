// The build information of halvo-agent-next: the agent built again under
// another version, for the end-to-end self-update test to install and see
// come back. Linked ahead of the platform library, so this definition is
// the one taken.
#include "platform/version.h"

namespace halvo::version {

BuildInfo Get() {
  return BuildInfo{
      .version = "v99.0.0-next",
      .commit = "next",
      .build_time = "2026-01-01T00:00:00Z",
      .toolchain = "test",
      .platform = "linux/test",
  };
}

}  // namespace halvo::version
