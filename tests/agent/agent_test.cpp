#include "agent/agent.h"

#include <gtest/gtest.h>

#include "net/redact.h"

namespace halvo::agent {
namespace {

TEST(WsURL, MapsSchemeAndAppendsEndpoint) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://cp.example.com", "ws://cp.example.com/api/v1/agents/ws"},
      {"https://cp.example.com/base/", "wss://cp.example.com/base/api/v1/agents/ws"},
      {"HTTPS://cp.example.com:8443/base", "wss://cp.example.com:8443/base/api/v1/agents/ws"},
      {"ws://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/v1/agents/ws"},
      {"wss://u:p@[::1]:9/x?q=1#f", "wss://u:p@[::1]:9/x/api/v1/agents/ws?q=1#f"},
  };
  for (const auto& c : cases) {
    auto got = WsUrl(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(WsUrl("ftp://x").has_value());
  EXPECT_FALSE(WsUrl("http://[::1").has_value());
}

TEST(RetrySchedule, DoublesUpToThirtySecondsAndResetsAfterALongSession) {
  using namespace std::chrono_literals;
  std::vector<Duration> waits;
  Duration delay = 1s;
  for (int i = 0; i < 8; ++i) {
    const Duration wait = RetryWait(delay, 5s);
    waits.push_back(wait);
    delay = NextRetryDelay(wait);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // After a session of two minutes the next wait is 1 s again, and the
  // schedule starts over from there.
  EXPECT_EQ(RetryWait(30s, 120s), 1s);
  EXPECT_EQ(NextRetryDelay(RetryWait(30s, 120s)), 2s);
  // Exactly 60 s is not yet a long session.
  EXPECT_EQ(RetryWait(16s, 60s), 16s);
}

TEST(RetrySchedule, JitterSpreadsAWaitAroundTheScheduleAndNoFurther) {
  using namespace std::chrono_literals;
  struct Case {
    Duration delay;
    double jitter;
    double unit;
    Duration want;
  };
  const Case cases[] = {
      {8s, 0.2, 0.0, 8s},     {8s, 0.2, -1.0, 6400ms}, {8s, 0.2, 1.0, 9600ms},
      {8s, 0.2, 0.5, 8800ms}, {8s, 0.2, -7.0, 6400ms},  // a sample outside [-1, 1] is clamped
      {8s, 0.0, 1.0, 8s},                               // no jitter: the bare schedule
      {1s, 3.0, -1.0, 0s},                              // a jitter over 1 never makes a wait negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Jittered(c.delay, c.jitter, c.unit), c.want) << c.delay.count() << " " << c.jitter << " " << c.unit;
  }
}

TEST(RedactedURL, HidesOnlyThePassword) {
  EXPECT_EQ(net::RedactedUrl("https://user:secret@cp.example.com/x"), "https://user:xxxxx@cp.example.com/x");
  EXPECT_EQ(net::RedactedUrl("https://cp.example.com/x"), "https://cp.example.com/x");
}

}  // namespace
}  // namespace halvo::agent
