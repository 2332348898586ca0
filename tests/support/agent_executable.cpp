#include "support/agent_executable.h"

#include <cstdlib>
#include <filesystem>

namespace halvo::testsupport {

std::string AgentExecutable() {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("HALVO_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return (fs::path(dir) / "src" / "halvo-agent").string();
  }
  // Test executables are built in the same directory as halvo-agent.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "halvo-agent").string();
}

}  // namespace halvo::testsupport
