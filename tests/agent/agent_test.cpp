#include "agent/agent.h"

#include <gtest/gtest.h>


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
    auto got = wsURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(wsURL("ftp://x").has_value());
  EXPECT_FALSE(wsURL("http://[::1").has_value());
}

TEST(RedactedURL, HidesOnlyThePassword) {
  EXPECT_EQ(redactedURL("https://user:secret@cp.example.com/x"), "https://user:xxxxx@cp.example.com/x");
  EXPECT_EQ(redactedURL("https://cp.example.com/x"), "https://cp.example.com/x");
}

}  // namespace
}  // namespace halvo::agent
