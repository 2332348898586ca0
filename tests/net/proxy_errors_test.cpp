// A proxy's password must never reach an error text: dial errors are
// logged.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/net_fixture.h"
#include "net/ws_connection.h"
#include "support/connect_proxy.h"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPassword = "hunter2-secret";

TEST(ProxyErrors, NeverShowThePassword) {
  auto picky = testsupport::ConnectProxy::Start({.require_authorization = "Basic c29tZW9uZTplbHNl"});
  ASSERT_TRUE(picky) << picky.error().Message();
  // A port nobody listens on: that of a proxy already gone.
  std::uint16_t closed_port;
  {
    auto gone = testsupport::ConnectProxy::Start();
    ASSERT_TRUE(gone) << gone.error().Message();
    closed_port = (*gone)->Port();
  }

  struct Case {
    const char* name;
    std::string proxy;
    const char* error;  // what the text says instead
  };
  const Case cases[] = {
      {"refused", fmt::format("http://user:{}@127.0.0.1:{}", kPassword, closed_port), "connect 127.0.0.1"},
      {"wrong credentials", fmt::format("http://user:{}@127.0.0.1:{}", kPassword, (*picky)->Port()), "407"},
      {"unparseable", fmt::format("http://user:{}@[::1", kPassword), "proxy http://xxxxx@[::1"},
      {"unsupported scheme", fmt::format("socks5://user:{}@px:1080", kPassword), "only http:// and https://"},
      {"bare host with credentials", fmt::format("user:{}@127.0.0.1:{}", kPassword, closed_port), "user:xxxxx@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = EnvOf({{"HTTPS_PROXY", c.proxy}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);

    DialOptions opts;
    opts.url = fmt::format("wss://{}:1/api", kProxiedHost);
    opts.env = env;
    auto ws = WsConnection::Dial(ctx, opts);
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(ws.error().Message(), Not(HasSubstr(kPassword)));

    auto got = HttpGet(ctx, fmt::format("https://{}:1/file", kProxiedHost), {.env = env});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace halvo::net
