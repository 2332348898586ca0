// Why the agent is not connected, as the journal and the service manager's
// status line tell it, for each way a control plane can be out of reach:
// real sockets on loopback (nothing listening, a listener that never
// answers, TLS and plain servers spoken to the wrong way, a wrong token),
// an unresolvable name and an address nobody answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/log_lines.h"
#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "host/host_facts.h"
#include "net/redact.h"
#include "platform/fd.h"
#include "runtime/registry.h"
#include "support/agent_executable.h"
#include "support/child_process.h"
#include "support/fake_service_manager.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes
// every connection and nothing ever answers on it.
struct SilentListener {
  Fd fd;
  std::uint16_t port = 0;
  static std::optional<SilentListener> Start() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.Get(), 16) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return std::nullopt;
    }
    return SilentListener{std::move(fd), ntohs(addr.sin_port)};
  }
};

// A port of 127.0.0.1 that was just free: nothing listens there.
std::uint16_t ClosedPort() {
  auto l = SilentListener::Start();
  return l ? l->port : 1;
}

struct Observed {
  std::string err, phase, reason, status;
  bool established = true;
};

// Runs the agent's loop in process against url until its first
// "control-plane connection lost", with the dial cut to a second so that
// the unanswered cases do not wait for 30 s.
Observed FirstLoss(const std::string& url, const std::string& token) {
  auto lines = std::make_shared<agent::testing::LogLines>();
  auto out = std::make_shared<std::ostream>(lines.get());
  auto log = logger::New("info", "json", out.get());
  config::Agent cfg;
  cfg.server_url = url;
  cfg.token = token;
  const agent::Timings timings{.dial = 1500ms, .welcome = 1s, .first_retry = 5s, .teardown = 2s};
  auto agent =
      agent::Agent::New(*log, cfg, rpc::RpcRegistry{},
                        agent::NewHostCollector(host::HostStats::Default(), runtime::NewRegistry(), "test"), timings);
  std::mutex mu;
  std::string status;
  agent->OnConnection({.connected = nullptr, .retrying = [&](const agent::ConnectionReport& why, Duration retry_in) {
                         std::lock_guard lock(mu);
                         status = agent::RetryingStatus(net::UrlWithoutCredentials(url), why, retry_in);
                       }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([agent, ctx = ctx] { (void)agent->Run(ctx); });
  Observed got;
  const bool lost = Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !status.empty();
      },
      20s);
  cancel();
  run.join();
  EXPECT_TRUE(lost) << lines->Text();
  std::istringstream text(lines->Text());
  for (std::string line; std::getline(text, line);) {
    auto rec = boost::json::parse(line).as_object();
    if (Str(rec, "msg") != "control-plane connection lost") continue;
    got.err = Str(rec, "err");
    got.phase = Str(rec, "phase");
    got.reason = Str(rec, "reason");
    got.established = rec.at("established").as_bool();
    break;
  }
  got.status = status;
  return got;
}

class ConnectionReportTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ConnectionReportTest, EachFailureIsNamedByItsStepInOperatorWords) {
  auto cert = MakeSelfSignedCert(dir_.Path(), "", "DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(cert) << cert.error().Message();
  auto tls_plane = ControlPlane::Start({.tls_cert_file = cert->cert, .tls_key_file = cert->key});
  ASSERT_TRUE(tls_plane) << tls_plane.error().Message();
  auto plain_plane = ControlPlane::Start({});
  ASSERT_TRUE(plain_plane) << plain_plane.error().Message();
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent);
  const std::string tls_port = std::to_string((*tls_plane)->Port());
  const std::string plain_port = std::to_string((*plain_plane)->Port());

  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string phase;
    std::vector<std::string> reason;  // any of these in the reason
  };
  const Case cases[] = {
      {"nothing listening",
       fmt::format("ws://127.0.0.1:{}", ClosedPort()),
       "test-token",
       "connect",
       {"connection refused by 127.0.0.1:", "(nothing listening)"}},
      {"a server that accepts and never answers",
       fmt::format("ws://127.0.0.1:{}", silent->port),
       "test-token",
       "upgrade",
       {"the server accepted the connection and did not answer"}},
      {"a TLS server spoken to in plain text",
       "ws://127.0.0.1:" + tls_port,
       "test-token",
       "upgrade",
       {"TLS server spoken to in plain text (use wss:// or https://)"}},
      {"a plain server spoken to with wss",
       "wss://127.0.0.1:" + plain_port,
       "test-token",
       "tls",
       {"plain-text server spoken to with TLS (use ws:// or http://)"}},
      {"a self-signed certificate",
       "wss://localhost:" + tls_port,
       "test-token",
       "tls",
       {"TLS certificate of localhost not trusted: self-signed certificate"}},
      {"a wrong token",
       "ws://127.0.0.1:" + plain_port,
       "wrong-token",
       "upgrade",
       {"401 Unauthorized (check HALVO_AGENT_TOKEN)"}},
      {"an unresolvable name",
       "ws://no-such-host.invalid:80",
       "test-token",
       "lookup",
       {"cannot resolve no-such-host.invalid", "name lookup of no-such-host.invalid timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed got = FirstLoss(c.url, c.token);
    EXPECT_THAT(got.err, StartsWith("agent: dial: "));
    EXPECT_EQ(got.phase, c.phase) << got.err;
    EXPECT_FALSE(got.established);
    bool any = false;
    for (const auto& want : c.reason) any = any || got.reason.find(want) != std::string::npos;
    EXPECT_TRUE(any) << "reason: " << got.reason << "\nerr: " << got.err;
    // A reason cut out of a longer text must not end inside its brackets.
    EXPECT_EQ(std::count(got.reason.begin(), got.reason.end(), '('),
              std::count(got.reason.begin(), got.reason.end(), ')'))
        << got.reason;
    EXPECT_THAT(got.status, StartsWith(fmt::format("connecting to {} (last attempt: {};", c.url, got.reason)));
    EXPECT_THAT(got.status, HasSubstr("; retrying in "));
    // A status Beast presets and no server sent.
    EXPECT_THAT(got.err, Not(HasSubstr("500")));
  }
}

TEST_F(ConnectionReportTest, DroppedSynsAreATcpConnectTimeoutNotASilentServer) {
  // A listener whose accept queue is full drops every further SYN, as a
  // firewall that drops packets does: the connection is never made.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&addr), len);
  }
  const std::string url = fmt::format("ws://127.0.0.1:{}", ntohs(addr.sin_port));
  const Observed got = FirstLoss(url, "test-token");
  EXPECT_EQ(got.phase, "connect") << got.err;
  EXPECT_THAT(got.reason, HasSubstr(fmt::format("TCP connect to 127.0.0.1:{} timed out", ntohs(addr.sin_port))))
      << got.err;
  EXPECT_THAT(got.err, HasSubstr("no answer to the connection request: context deadline exceeded"));
}

TEST_F(ConnectionReportTest, ASessionThatWasEstablishedSaysSo) {
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir_.Path(), (*plane)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(agent->WaitLog("connected to control plane", 5s));
  (*conn)->Close();
  auto lost = agent->WaitLog("control-plane connection lost", 10s);
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(Str(*lost, "phase"), "session");
  EXPECT_TRUE(lost->at("established").as_bool());
  EXPECT_THAT(Str(*lost, "reason"), StartsWith("connection lost: "));
}

// The packaged agent's view: the status line the service manager shows,
// without the URL's user name and password, and threads named for their
// work in top -H and ps -L.
TEST_F(ConnectionReportTest, StatusLineSaysWhyWithoutCredentialsAndThreadsAreNamed) {
  auto plane = ControlPlane::Start({.token = "another-token"});
  ASSERT_TRUE(plane) << plane.error().Message();
  testsupport::FakeServiceManager manager;
  ASSERT_TRUE(manager.Bound());
  const std::string url = fmt::format("ws://operator:hunter2@127.0.0.1:{}", (*plane)->Port());
  auto agent = AgentProcess::Start(dir_.Path(), url, {"NOTIFY_SOCKET=" + manager.Name()});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(agent->WaitLog("control-plane connection lost", 10s));

  std::vector<std::string> statuses;
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& text : manager.Drain()) {
          if (const auto at = text.find("STATUS="); at != std::string::npos) statuses.push_back(text.substr(at + 7));
        }
        return !statuses.empty() && statuses.back().find("last attempt") != std::string::npos;
      },
      10s))
      << ::testing::PrintToString(statuses);
  const std::string bare = fmt::format("ws://127.0.0.1:{}", (*plane)->Port());
  EXPECT_THAT(statuses.front(), StartsWith("connecting to " + bare));
  EXPECT_THAT(statuses.back(),
              StartsWith(fmt::format("connecting to {} (last attempt: 401 Unauthorized (check HALVO_AGENT_TOKEN); "
                                     "retrying in ",
                                     bare)));
  for (const auto& s : statuses) {
    EXPECT_THAT(s, Not(HasSubstr("operator"))) << "the user name stays out of the status";
    EXPECT_THAT(s, Not(HasSubstr("hunter2")));
  }

  std::multiset<std::string> names;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(agent->Process().Pid()) / "task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    std::string comm = ReadFile(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  EXPECT_TRUE(names.contains("signals")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("deadlines")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.contains("halvo-agent")) << "the main thread keeps the process name";
}

// A setting the agent refuses: the status line says what and where, as
// systemctl status shows it beside the journal's last lines.
TEST_F(ConnectionReportTest, ARefusedSettingIsInTheStatusLine) {
  testsupport::FakeServiceManager manager;
  ASSERT_TRUE(manager.Bound());
  auto r = testsupport::RunChild(testsupport::AgentExecutable(), {},
                                 {"HALVO_AGENT_SERVER_URL=cp.example.com",
                                  "HALVO_AGENT_DATA_DIR=" + dir_.Path().string(), "NOTIFY_SOCKET=" + manager.Name()},
                                 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.String(), "exit 1");
  EXPECT_EQ(r->err, "halvo-agent: load config: agent server url \"cp.example.com\": scheme must be http(s) or ws(s)\n");
  auto texts = manager.Drain();
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0],
            "STATUS=not started: agent server url \"cp.example.com\": scheme must be http(s) or ws(s) (settings are "
            "read from the environment; the package's file is /etc/halvo-agent/env)");
}

}  // namespace
}  // namespace halvo::e2e
