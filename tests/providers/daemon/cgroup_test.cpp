// Which hosts give daemons cgroups, and which recorded cgroups a restarted
// agent trusts. The cgroups themselves need a delegated cgroup v2 tree;
// where the host has none, the supervisor's tests run the process-group
// fallback.
#include "providers/daemon/cgroup.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::daemon {
namespace {

using ::testing::HasSubstr;

TEST(CgroupTest, TheAgentsUnifiedCgroupIsTheZeroLine) {
  struct Case {
    const char* self;
    const char* path;
  };
  const Case cases[] = {
      {"0::/system.slice/halvo-agent.service\n", "/system.slice/halvo-agent.service"},
      {"12:pids:/x\n1:name=systemd:/y\n0::/user.slice\n", "/user.slice"},
      {"12:pids:/x\n1:name=systemd:/y\n", ""},  // v1 only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupTree::UnifiedPath(c.self), c.path) << c.self;
}

TEST(CgroupTest, HostsWithoutAUnifiedHierarchyFallBackOnProcessGroups) {
  const auto dir = std::filesystem::temp_directory_path() / ("halvo-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string why;
  // A directory that is no cgroup v2 mount, whatever /proc/self/cgroup says.
  EXPECT_EQ(CgroupTree::Detect(dir, "0::/system.slice/halvo-agent.service\n", &why), nullptr);
  EXPECT_THAT(why, HasSubstr("is not a cgroup v2 hierarchy"));
  EXPECT_EQ(CgroupTree::Detect(dir / "missing", "0::/a\n", &why), nullptr);
  EXPECT_THAT(why, HasSubstr("statfs"));
  std::filesystem::remove_all(dir);

  // This host: either a tree below the agent's own cgroup, or a reason.
  auto here = CgroupTree::ForThisHost(&why);
  if (here) {
    EXPECT_THAT(here->Path(), ::testing::EndsWith("/daemons"));
  } else {
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace halvo::daemon
