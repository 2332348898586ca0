// The agent's secrets stay in the agent: a host terminal running env and a
// supervised daemon printing its environment, through the real executable
// started with a token and a proxy URL holding a password, show neither.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "core/json.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
using ::testing::Not;

// Not a proxy the agent itself would use for its connection or downloads.
constexpr std::string_view kProxy = "ftp_proxy=http://proxyuser:proxy-pw-9d1@127.0.0.1:9/";

class SecretsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL(),
                                     {std::string(kProxy), "HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    auto conn = plane_->NextAgent(20s);
    ASSERT_TRUE(conn) << conn.error().Message() << agent_->Dump();
    conn_ = *conn;
  }
  void TearDown() override {
    if (agent_) (void)agent_->Stop(SIGTERM, 10s);
  }

  // What a child printed with env: no secret, and the proxy still there.
  static void ExpectNoSecret(const std::string& env) {
    EXPECT_THAT(env, HasSubstr("HALVO_AGENT_DATA_DIR="));
    EXPECT_THAT(env, Not(HasSubstr(kToken)));
    EXPECT_THAT(env, Not(HasSubstr("HALVO_AGENT_TOKEN")));
    EXPECT_THAT(env, Not(HasSubstr("proxy-pw-9d1")));
    EXPECT_THAT(env, HasSubstr("ftp_proxy=http://127.0.0.1:9/"));
  }

  TempDir dir_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<controlplane::AgentConn> conn_;
};

TEST_F(SecretsE2ETest, AHostTerminalRunningEnvShowsNoSecret) {
  auto stream = conn_->OpenStream("terminal.open", json::RawJson{R"({"target":"host","cols":200,"rows":24})"});
  ASSERT_TRUE(stream) << stream.error().Message();
  // The echo of the line, should it come, does not end the wait.
  ASSERT_TRUE(conn_->SendData(*stream, "stty -echo; env; echo END-OF-\"\"ENV\n"));
  std::string out;
  while (out.find("END-OF-ENV\r\n") == std::string::npos) {
    auto frame = conn_->NextFrame(*stream, 10s);
    ASSERT_TRUE(frame) << "no end of env in: " << out;
    out += frame->data.data;
  }
  ExpectNoSecret(out);
}

TEST_F(SecretsE2ETest, ADaemonPrintingItsEnvironmentShowsNoSecret) {
  auto cmd = json::Encode(std::vector<std::string>{"/bin/sh", "-c", "env; echo END-OF-ENV"});
  ASSERT_TRUE(cmd);
  auto created = conn_->Call(
      "runtime.create",
      json::RawJson{fmt::format(
          R"({{"spec":{{"name":"printenv","type":"daemon","config":{{"cmd":{},"autoStart":true,"restartPolicy":"never"}}}}}})",
          *cmd)},
      30s);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_FALSE(created->error) << created->error->Text();
  const auto log = dir_.Path() / "agent-data" / "daemons" / "printenv" / "daemon.log";
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = ReadFile(log);
        return text.find("END-OF-ENV") != std::string::npos;
      },
      10s))
      << text << agent_->Dump();
  ExpectNoSecret(text);
  (void)conn_->Call("runtime.remove", json::RawJson{R"({"type":"daemon","id":"printenv","force":true,"purge":true})"},
                    30s);
}

}  // namespace
}  // namespace halvo::e2e
