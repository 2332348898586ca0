// The ways to reach a control plane: TLS with a trusted or untrusted
// certificate, http and https proxies for ws and wss, and redirects.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test starts the real agent executable against a control plane in this process, sometimes
// with a proxy or a plain HTTP server between them, and checks both ends. A dial that works is
// judged by the request the control plane received, then by a ping, which shows that the
// connection carries calls and not just the handshake. A dial that fails is judged by the error in
// the agent's log.
class TransportTest : public ::testing::Test {
 protected:
  // One directory serves a whole test, so certificates and every agent started in a loop share it.
  // As a fixture member it outlives the agents, which are locals of the test body.
  TempDir dir_;
};

TEST_F(TransportTest, TlsCertificateIsVerified) {
  auto good = MakeSelfSignedCert(dir_.Path(), "good-", "DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(good) << good.error().Message();
  // The prefixes keep the two certificate pairs apart in one directory. This one does not name
  // localhost, the host the agent dials.
  auto other = MakeSelfSignedCert(dir_.Path(), "other-", "DNS:other.test");
  ASSERT_TRUE(other) << other.error().Message();

  struct Case {
    const char* name;
    // Points into good or other above, which must outlive the table.
    const CertFiles* served;
    std::vector<std::string> env;  // trust settings
    bool connects;
  };
  // The second row serves the same certificate as the first and drops only the trust setting. The
  // third trusts exactly what is served, so only the check of the name can refuse it.
  const Case cases[] = {
      {"trusted through SSL_CERT_FILE", &*good, {"SSL_CERT_FILE=" + good->cert}, true},
      {"not trusted", &*good, {}, false},
      {"trusted but for another name", &*other, {"SSL_CERT_FILE=" + other->cert}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plane = ControlPlane::Start({.tls_cert_file = c.served->cert, .tls_key_file = c.served->key});
    ASSERT_TRUE(plane) << plane.error().Message();
    // https is the same as wss to the agent.
    auto agent = AgentProcess::Start(dir_.Path(), fmt::format("https://localhost:{}", (*plane)->Port()), c.env);
    ASSERT_TRUE(agent) << agent.error().Message();
    if (c.connects) {
      auto conn = (*plane)->NextAgent(10s);
      ASSERT_TRUE(conn) << conn.error().Message() << "\n" << agent->Dump();
      EXPECT_EQ((*conn)->Request().host, fmt::format("localhost:{}", (*plane)->Port()));
      auto pong = (*conn)->Call("ping", {}, 5s);
      ASSERT_TRUE(pong) << pong.error().Message();
      EXPECT_FALSE(pong->error);
    } else {
      // No connection reaches the control plane here, so the agent's log has to show the outcome.
      // The agent keeps dialling after a failure, which is why the count of TLS failures below is
      // a minimum.
      auto lost = agent->WaitLog("control-plane connection lost", 10s);
      ASSERT_TRUE(lost) << lost.error().Message();
      EXPECT_THAT(Str(*lost, "err"), StartsWith("agent: dial: "));
      EXPECT_THAT(Str(*lost, "err"), HasSubstr("certificate verify failed"));
      // The server learns of the refusal a moment after the agent.
      EXPECT_TRUE(Eventually([&] { return (*plane)->TLSFailures() >= 1; }, 5s));
      EXPECT_EQ((*plane)->Handshakes().size(), 0u) << "no request may reach an unverified server";
    }
  }
}

TEST_F(TransportTest, ConnectsThroughProxies) {
  // Only the proxy knows this name: the agent must not resolve it itself.
  constexpr std::string_view kHost = "controlplane.test";
  // One certificate for the control plane and for an https proxy.
  auto cert = MakeSelfSignedCert(dir_.Path(), "", fmt::format("DNS:{},IP:127.0.0.1", kHost));
  ASSERT_TRUE(cert) << cert.error().Message();

  struct Case {
    const char* name;
    bool tls;
    const char* variable;
    // TLS on the hop to the proxy itself, independent of tls, which covers the control plane
    // behind it.
    bool proxy_tls;
  };
  // The variable follows the scheme of the control plane's URL, not the proxy's: wss uses
  // HTTPS_PROXY even when the proxy speaks plain HTTP.
  for (const Case c : {Case{"ws through HTTP_PROXY", false, "HTTP_PROXY", false},
                       Case{"wss through HTTPS_PROXY", true, "HTTPS_PROXY", false},
                       Case{"ws through an https proxy", false, "HTTP_PROXY", true},
                       Case{"wss through an https proxy", true, "HTTPS_PROXY", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::ConnectProxy::Options proxy_opts;
    if (c.proxy_tls) {
      proxy_opts.tls_cert_file = cert->cert;
      proxy_opts.tls_key_file = cert->key;
    }
    auto proxy = testsupport::ConnectProxy::Start(proxy_opts);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    controlplane::Options opts;
    if (c.tls) {
      opts.tls_cert_file = cert->cert;
      opts.tls_key_file = cert->key;
    }
    auto plane = ControlPlane::Start(opts);
    ASSERT_TRUE(plane) << plane.error().Message();
    const std::string authority = fmt::format("{}:{}", kHost, (*plane)->Port());
    std::vector<std::string> env{fmt::format("{}={}", c.variable, (*proxy)->URL())};
    // One self-signed certificate serves both hops, so the agent needs it as soon as either uses
    // TLS. Only the first row runs without it.
    if (c.tls || c.proxy_tls) env.push_back("SSL_CERT_FILE=" + cert->cert);
    auto agent = AgentProcess::Start(dir_.Path(), fmt::format("{}://{}", c.tls ? "wss" : "ws", authority), env);
    ASSERT_TRUE(agent) << agent.error().Message();

    auto conn = (*plane)->NextAgent(10s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << agent->Dump();
    // Exactly one entry, with the name unresolved: a direct dial would leave the list empty, and
    // an agent that resolved the name would have sent an address.
    EXPECT_THAT((*proxy)->Authorities(), ::testing::ElementsAre(authority));
    EXPECT_EQ((*conn)->Request().host, authority);
    auto pong = (*conn)->Call("ping", {}, 5s);
    ASSERT_TRUE(pong) << pong.error().Message();
    EXPECT_FALSE(pong->error);
  }
}

TEST_F(TransportTest, FollowsRedirectsToTheControlPlane) {
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  // The balancer's handler captures this string by reference, so it is declared first and
  // destroyed last.
  const std::string endpoint = fmt::format("ws://127.0.0.1:{}/api/v1/agents/ws", (*plane)->Port());
  // A load balancer in front of the control plane, answering the upgrade
  // with a redirect.
  auto balancer = testsupport::HttpServer::Start(
      [&](const testsupport::HttpServerRequest&) { return testsupport::HttpServerReply::Redirect(307, endpoint); });
  ASSERT_TRUE(balancer) << balancer.error().Message();

  // The agent is given only the balancer's URL, so it can reach the control plane only by
  // following the redirect.
  auto agent = AgentProcess::Start(dir_.Path(), (*balancer)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << agent->Dump();
  // Same host: the token went along.
  EXPECT_EQ((*conn)->Request().authorization, fmt::format("Bearer {}", kToken));
  auto pong = (*conn)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_FALSE(pong->error);
}

TEST_F(TransportTest, RedirectLoopEndsTheDial) {
  // Each request is sent back to its own target, so only the agent's limit can end the chain.
  auto loop = testsupport::HttpServer::Start([](const testsupport::HttpServerRequest& req) {
    return testsupport::HttpServerReply::Redirect(308, req.target);
  });
  ASSERT_TRUE(loop) << loop.error().Message();
  auto agent = AgentProcess::Start(dir_.Path(), (*loop)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto lost = agent->WaitLog("control-plane connection lost", 10s);
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(Str(*lost, "err"), "agent: dial: stopped after 10 redirects");
  // The first request plus ten followed redirects make eleven; the eleventh reply is one redirect
  // too many. The count is read right after the first failure, because another dial would add to
  // it.
  EXPECT_EQ((*loop)->Requests().size(), 11u);
}

}  // namespace
}  // namespace halvo::e2e
