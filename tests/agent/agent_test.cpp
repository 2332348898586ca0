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

TEST(RedactedURL, HidesOnlyThePassword) {
  EXPECT_EQ(net::RedactedUrl("https://user:secret@cp.example.com/x"), "https://user:xxxxx@cp.example.com/x");
  EXPECT_EQ(net::RedactedUrl("https://cp.example.com/x"), "https://cp.example.com/x");
}

}  // namespace
}  // namespace halvo::agent
