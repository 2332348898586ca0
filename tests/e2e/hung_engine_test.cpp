// The real agent beside a Docker Engine that accepts and never answers: in
// a mount namespace of its own, the agent's "/run/docker.sock" is a socket
// of this test that nobody reads, so the Engine client and the docker
// command line (and with it "docker compose ls") hang as they do against a
// hung Engine. The host's Engine is not touched.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "core/json.h"
#include "e2e/harness.h"
#include "protocol/runtime_records.h"
#include "support/agent_executable.h"
#include "support/silent_socket.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(HungEngine, HeartbeatsKeepTheirScheduleAndTheListingAnswers) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) {
    FAIL() << "needs root and unshare (util-linux) to give the agent a mount namespace of its own";
  }
  TempDir dir;
  testsupport::SilentSocket engine(dir.Path() / "silent.sock");
  auto plane = controlplane::ControlPlane::Start({.token = std::string(kToken), .heartbeat_seconds = 1});
  ASSERT_TRUE(plane) << plane.error().Message();
  const auto data = dir.Path() / "agent-data";
  std::filesystem::create_directories(data);
  // A fresh /run in the namespace, whose docker.sock is the silent socket.
  const std::string script =
      "mount -t tmpfs tmpfs /run && : > /run/docker.sock && mount --bind \"$SILENT\" /run/docker.sock && "
      "exec \"$AGENT\"";
  auto child = testsupport::ChildProcess::Start(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script},
      {"SILENT=" + engine.Path().string(), "AGENT=" + testsupport::AgentExecutable(),
       "HALVO_AGENT_SERVER_URL=" + (*plane)->URL(), "HALVO_AGENT_TOKEN=" + std::string(kToken),
       "HALVO_AGENT_DATA_DIR=" + data.string(), "HALVO_AGENT_LOG_LEVEL=warn", "PATH=/usr/local/bin:/usr/bin:/bin"});
  ASSERT_TRUE(child) << child.error().Message();
  auto conn = (*plane)->NextAgent(20s);
  if (!conn) {
    auto ended = child->Wait(1s);
    FAIL() << conn.error().Message() << ": "
           << (ended ? ended->status.String() + " " + ended->out + ended->err : ended.error().Message());
  }

  // Twelve intervals: more than two rounds of the provider deadline.
  std::this_thread::sleep_for(12s);
  const auto beats = (*conn)->HeartbeatTimes();
  EXPECT_GE(beats.size(), 10u);
  for (std::size_t k = 1; k < beats.size(); ++k) {
    EXPECT_LT(beats[k] - beats[k - 1], 2500ms) << "heartbeat " << k << " came late";
  }
  auto last = (*conn)->LastHeartbeat();
  ASSERT_TRUE(last);
  bool docker_listed = false;
  for (const auto& p : last->first.providers) {
    if (p.type != "docker") continue;
    docker_listed = true;
    EXPECT_FALSE(p.available);
    EXPECT_FALSE(p.message.empty());
  }
  EXPECT_TRUE(docker_listed);

  // A listing of every type leaves the hung providers out and answers.
  auto list = (*conn)->Call("runtime.list", json::RawJson{"{}"}, 30s);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->error) << list->error->message;
  EXPECT_FALSE((*conn)->Closed());
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
}

}  // namespace
}  // namespace halvo::e2e
