#include "agent/session.h"

#include <gtest/gtest.h>

namespace halvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(PingDeadlineTest, IsTwiceTheIntervalWithinOneAndTwentySeconds) {
  struct Case {
    Duration interval;
    Duration want;
  };
  const Case cases[] = {
      {1s, 2s},      {5s, 10s},   {10s, 20s}, {11s, 20s},
      {30s, 20s},    {60s, 20s},  {400ms, 1s}, {500ms, 1s},
      {700ms, 1400ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pingDeadline(c.interval), c.want) << FormatDuration(c.interval);
  }
}

}  // namespace
}  // namespace halvo::agent
