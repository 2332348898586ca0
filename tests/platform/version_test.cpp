#include "platform/version.h"

#include <regex>

#include <gtest/gtest.h>

namespace halvo::version {
namespace {

TEST(Version, BuildInfoIsStamped) {
  const BuildInfo info = Get();
  EXPECT_TRUE(std::regex_match(info.version, std::regex(R"(v\d+\.\d+\.\d+.*)"))) << info.version;
  EXPECT_FALSE(info.commit.empty());
  EXPECT_TRUE(std::regex_match(info.build_time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << info.build_time;
  EXPECT_FALSE(info.toolchain.empty());
  EXPECT_TRUE(info.platform.starts_with("linux/")) << info.platform;
}

}  // namespace
}  // namespace halvo::version
