// Dialling the control plane: redirects of the upgrade, and the ways
// through a proxy.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/net_fixture.h"
#include "net/ws_connection.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ConnectProxy;
using testsupport::HttpServer;
using testsupport::HttpServerReply;
using testsupport::HttpServerRequest;

// Dial below sends this value, so a request that reaches a server without it shows that the client
// dropped the token on the way.
constexpr std::string_view kAuth = "Bearer secret-token";

// "/chain/N" redirects to "/chain/N-1" (307, relative); "/chain/0" accepts
// the WebSocket. Other paths redirect as their names say.
HttpServer::Handler Endpoint(const std::uint16_t* port) {
  // The handler keeps a pointer because the port is known only after Start, which already needs
  // the handler. The pointed-to variable must outlive the server.
  return [port](const HttpServerRequest& req) -> HttpServerReply {
    const std::string& t = req.target;
    if (t == "/chain/0") return HttpServerReply{.websocket = true};
    // Must follow the "/chain/0" check, or the chain would run on to "-1". For "/chain/3" the
    // Location is just "2", which resolves against the request's path to "/chain/2".
    if (t.starts_with("/chain/")) return HttpServerReply::Redirect(307, fmt::format("{}", std::stoi(t.substr(7)) - 1));
    if (t == "/loop") return HttpServerReply::Redirect(307, "/loop");
    if (t == "/absolute") return HttpServerReply::Redirect(301, fmt::format("http://127.0.0.1:{}/chain/0", *port));
    if (t == "/elsewhere") return HttpServerReply::Redirect(302, fmt::format("ws://localhost:{}/chain/0", *port));
    if (t == "/no-location") return HttpServerReply{.status = 307, .reason = "Temporary Redirect"};
    return HttpServerReply{.status = 404, .reason = "Not Found"};
  };
}

// The proxy choice of a test comes from env alone; the default holds no variables, so the dial
// goes direct.
Result<std::unique_ptr<WsConnection>> Dial(std::string url, EnvLookup env = EnvOf({})) {
  DialOptions opts;
  opts.url = std::move(url);
  opts.authorization = std::string(kAuth);
  opts.env = std::move(env);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  return WsConnection::Dial(ctx, opts);
}

TEST(WsDial, FollowsRedirectsOfTheUpgrade) {
  std::uint16_t port = 0;
  auto server = HttpServer::Start(Endpoint(&port));
  ASSERT_TRUE(server) << server.error().Message();
  // Filled in before the first dial, since the handler reads it for "/absolute" and "/elsewhere".
  port = (*server)->Port();

  struct Case {
    const char* name;
    const char* path;
    // The first request plus one for each redirect followed: "/chain/3" asks for 3, 2, 1 and 0,
    // which makes 4. "/chain/11" stops at 11 requests, when the answer to "/chain/1" would need an
    // eleventh redirect.
    std::size_t requests;  // that reached the server
    const char* error;     // substring of the failure, or nullptr
    bool auth_at_end;      // whether the last request carried the token
  };
  const Case cases[] = {
      {"relative, three hops", "/chain/3", 4, nullptr, true},
      {"ten hops are followed", "/chain/10", 11, nullptr, true},
      {"the eleventh is not", "/chain/11", 11, "stopped after 10 redirects", true},
      {"a loop ends", "/loop", 11, "stopped after 10 redirects", true},
      {"absolute http URL on the same host", "/absolute", 2, nullptr, true},
      {"another host gets no token", "/elsewhere", 2, nullptr, false},
      {"a redirect without Location is a refusal", "/no-location", 1, "bad status 307", true},
  };
  // The server's request list grows over all cases; this marks where the current case's part
  // begins.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(fmt::format("ws://127.0.0.1:{}{}", port, c.path));
    if (c.error) {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().Message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(conn) << conn.error().Message();
    }
    conn = Fail(Error("closed"));  // closes the connection
    auto requests = (*server)->Requests();
    ASSERT_EQ(requests.size() - seen, c.requests);
    // Every request before the last must carry the token, also in the "/elsewhere" case, whose
    // first hop is still on the original host.
    for (std::size_t i = seen; i + 1 < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("Authorization"), kAuth) << requests[i].target;
    }
    EXPECT_EQ(requests.back().Header("Authorization"), c.auth_at_end ? kAuth : "");
    seen = requests.size();
  }
}

TEST(WsDial, ReachesTheServerThroughEveryKindOfProxy) {
  const auto& cert = TestCert();
  struct Case {
    const char* name;
    bool proxy_tls;
    bool server_tls;
  };
  const Case cases[] = {
      {"ws through an http proxy", false, false},
      {"wss through an http proxy", false, true},
      {"ws through an https proxy", true, false},
      {"wss through an https proxy", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy::Options popts{.require_authorization = "Basic dXNlcjpzM2NyZXQ="};  // user:s3cret
    if (c.proxy_tls) {
      popts.tls_cert_file = cert.cert;
      popts.tls_key_file = cert.key;
    }
    auto proxy = ConnectProxy::Start(popts);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    HttpServer::Options sopts;
    if (c.server_tls) sopts = {.tls_cert_file = cert.cert, .tls_key_file = cert.key};
    auto server = HttpServer::Start([](const HttpServerRequest&) { return HttpServerReply{.websocket = true}; }, sopts);
    ASSERT_TRUE(server) << server.error().Message();

    // The server is addressed by a name rather than by loopback, which would be reached without
    // the proxy.
    const std::string authority = fmt::format("{}:{}", kProxiedHost, (*server)->Port());
    std::string proxy_url = (*proxy)->URL();
    proxy_url.insert(proxy_url.find("://") + 3, "user:s3cret@");
    // The variable follows the scheme of the target, not that of the proxy: "ws through an https
    // proxy" is set through HTTP_PROXY.
    auto conn = Dial(fmt::format("{}://{}/api", c.server_tls ? "wss" : "ws", authority),
                     EnvOf({{c.server_tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url}}));
    ASSERT_TRUE(conn) << conn.error().Message();
    // Exactly one tunnel, asked for by host name and port.
    EXPECT_THAT((*proxy)->Authorities(), ::testing::ElementsAre(authority));
    ASSERT_EQ((*server)->Requests().size(), 1u);
    // Host names the target and not the proxy, and the token arrives beside the separate proxy
    // credentials.
    EXPECT_EQ((*server)->Requests()[0].Header("Host"), authority);
    EXPECT_EQ((*server)->Requests()[0].Header("Authorization"), kAuth);
  }
}

TEST(WsDial, ChoosesTheProxyForEachHop) {
  // The proxied name redirects to loopback, which is reached directly.
  std::uint16_t port = 0;
  auto server = HttpServer::Start([&port](const HttpServerRequest& req) {
    if (req.target == "/start") return HttpServerReply::Redirect(307, fmt::format("ws://127.0.0.1:{}/end", port));
    return HttpServerReply{.websocket = true};
  });
  ASSERT_TRUE(server) << server.error().Message();
  port = (*server)->Port();
  auto proxy = ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();

  auto conn = Dial(fmt::format("ws://{}:{}/start", kProxiedHost, port), EnvOf({{"HTTP_PROXY", (*proxy)->URL()}}));
  ASSERT_TRUE(conn) << conn.error().Message();
  // One request at the proxy against two at the server proves that the second hop went direct,
  // although HTTP_PROXY was still set.
  EXPECT_EQ((*proxy)->Requests().size(), 1u);
  ASSERT_EQ((*server)->Requests().size(), 2u);
  // Another host name: the token stayed behind.
  EXPECT_EQ((*server)->Requests()[1].Header("Authorization"), "");
}

}  // namespace
}  // namespace halvo::net
