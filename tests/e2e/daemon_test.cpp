// Supervised daemons through the real agent executable: what an operator
// does from the control plane, and what survives an agent restart.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "protocol/runtime_records.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::HasSubstr;

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    startAgent();
  }
  void TearDown() override {
    if (agent_) (void)agent_->Stop(SIGTERM, 10s);
    // The agent leaves its daemons running on purpose; the test does not.
    for (pid_t p : leftovers_) ::kill(-p, SIGKILL);
  }

  void startAgent() {
    auto agent = AgentProcess::Start(dir_.path(), plane_->URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    auto conn = plane_->NextAgent(20s);
    ASSERT_TRUE(conn) << conn.error().Message() << agent_->Dump();
    conn_ = *conn;
  }

  std::filesystem::path daemonDir(const std::string& name) const {
    return dir_.path() / "agent-data" / "daemons" / name;
  }

  // The call's result as parsed JSON; a failed call fails the test with
  // its error.
  boost::json::value call(std::string_view method, const std::string& params) {
    auto resp = conn_->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return nullptr;
    EXPECT_FALSE(resp->error) << method << ": " << resp->error->Text();
    if (resp->payload.empty()) return nullptr;
    return *json::Parse(resp->payload.text);
  }
  std::optional<protocol::Error> callError(std::string_view method, const std::string& params) {
    auto resp = conn_->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->error : std::nullopt;
  }
  std::string state(const std::string& id) {
    auto v = call("runtime.get", fmt::format(R"({{"type":"daemon","id":"{}"}})", id));
    return v.is_object() ? std::string(v.at("descriptor").at("status").at("state").as_string()) : "";
  }
  bool waitState(const std::string& id, const std::string& want, Duration timeout = 10s) {
    return WaitFor([&] { return state(id) == want; }, timeout);
  }
  pid_t pid(const std::string& id) {
    auto v = call("runtime.inspect", fmt::format(R"({{"type":"daemon","id":"{}"}})", id));
    const auto* p = v.is_object() ? v.as_object().if_contains("pid") : nullptr;
    pid_t n = p ? static_cast<pid_t>(p->as_int64()) : 0;
    if (n) leftovers_.push_back(n);
    return n;
  }
  void create(const std::string& name, const std::string& script, const std::string& extra = "") {
    auto cmd = json::Encode(std::vector<std::string>{"/bin/sh", "-c", script});
    std::string config = fmt::format(R"({{"cmd":{}{}{}}})", *cmd, extra.empty() ? "" : ",", extra);
    call("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"daemon","config":{}}}}})",
                                       name, config));
  }
  // The next data frame of a stream, as text; empty when the stream closed
  // or nothing came in time.
  std::string nextData(const std::string& stream, Duration timeout = 10s) {
    auto frame = conn_->NextFrame(stream, timeout);
    if (!frame || frame->op != protocol::kOpData) return "";
    return frame->data.data;
  }
  std::string logLine(const std::string& stream) {
    auto text = nextData(stream);
    if (text.empty()) return "<none>";
    auto line = json::Decode<protocol::LogLine>(text);
    return line ? line->source + ":" + line->line : "<bad frame>";
  }

  TempDir dir_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<AgentConn> conn_;
  std::vector<pid_t> leftovers_;
};

TEST_F(DaemonE2ETest, CreateFollowLogsUseTheConsoleAndRemove) {
  create("echo", R"(echo ready; while read l; do echo "out $l"; echo "err $l" >&2; done)", R"("autoStart":true)");
  ASSERT_TRUE(waitState("echo", "running"));
  EXPECT_THAT(call("runtime.list", R"({"type":"daemon"})").at("runtimes").as_array().at(0).at("descriptor").at("id").as_string(), "echo");

  // The console replays the last line, then carries input and output.
  auto console = conn_->OpenStream("runtime.console", json::RawJson{R"({"type":"daemon","id":"echo","tail":1})"});
  ASSERT_TRUE(console);
  ASSERT_TRUE(WaitFor([&] { return pid("echo") != 0; }, 5s));
  EXPECT_THAT(nextData(*console), ::testing::StartsWith("started pid"));
  ASSERT_TRUE(conn_->SendData(*console, "one\n"));
  std::string seen;
  while (seen.find("err one\n") == std::string::npos || seen.find("out one\n") == std::string::npos) {
    auto more = nextData(*console);
    ASSERT_FALSE(more.empty()) << seen;
    seen += more;
  }

  // Logs: the backlog with the chosen tail, then following new lines from
  // both streams.
  auto logs = conn_->OpenStream("runtime.logs",
                                json::RawJson{R"({"type":"daemon","id":"echo","tail":2,"follow":true})"});
  ASSERT_TRUE(logs);
  std::string a = logLine(*logs), b = logLine(*logs);
  EXPECT_THAT((std::vector<std::string>{a, b}), ::testing::UnorderedElementsAre("stdout:out one", "stderr:err one"));
  ASSERT_TRUE(conn_->SendData(*console, "two\n"));
  std::string c = logLine(*logs), d = logLine(*logs);
  EXPECT_THAT((std::vector<std::string>{c, d}), ::testing::UnorderedElementsAre("stdout:out two", "stderr:err two"));
  ASSERT_TRUE(conn_->CloseStream(*console));
  ASSERT_TRUE(conn_->CloseStream(*logs));

  // The log file has the output with timestamps.
  std::ifstream file(daemonDir("echo") / "daemon.log");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(content, ::testing::ContainsRegex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) out two)"));

  const pid_t p = pid("echo");
  auto refused = callError("runtime.remove", R"({"type":"daemon","id":"echo"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "invalid");
  EXPECT_EQ(refused->message, "runtime: invalid state transition: daemon echo is running (use force)");
  EXPECT_EQ(::kill(p, 0), 0);
  call("runtime.remove", R"({"type":"daemon","id":"echo","force":true,"purge":true})");
  EXPECT_NE(::kill(p, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(daemonDir("echo")));
}

TEST_F(DaemonE2ETest, ActionsUpdateAndConsoleOnAStoppedDaemon) {
  create("svc", "echo v1; exec sleep 30");
  auto err = callError("runtime.action", R"({"type":"daemon","id":"svc","action":"stop"})");
  EXPECT_FALSE(err);
  call("runtime.action", R"({"type":"daemon","id":"svc","action":"start"})");
  ASSERT_TRUE(waitState("svc", "running"));
  auto again = callError("runtime.action", R"({"type":"daemon","id":"svc","action":"start"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "runtime: invalid state transition: daemon svc is already running");

  const pid_t first = pid("svc");
  call("runtime.update", R"({"type":"daemon","id":"svc","spec":{"name":"svc","type":"daemon","config":{"cmd":["sleep","31"]}}})");
  ASSERT_TRUE(waitState("svc", "running"));
  EXPECT_NE(pid("svc"), first);
  EXPECT_NE(::kill(first, 0), 0);

  call("runtime.action", R"({"type":"daemon","id":"svc","action":"stop"})");
  EXPECT_EQ(state("svc"), "stopped");
  auto console = conn_->OpenStream("runtime.console", json::RawJson{R"({"type":"daemon","id":"svc"})"});
  ASSERT_TRUE(console);
  auto close = conn_->NextFrame(*console, 10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, protocol::kOpClose);
  ASSERT_TRUE(close->error);
  EXPECT_EQ(close->error->code, "invalid");
  EXPECT_EQ(close->error->message, "runtime: invalid state transition: daemon is not running");
}

TEST_F(DaemonE2ETest, AgentRestartKeepsDaemonsRunningAndBringsBackStoredOnes) {
  create("auto", "exec sleep 60", R"("autoStart":true)");
  create("manual", "exec sleep 60");
  ASSERT_TRUE(waitState("auto", "running"));
  const pid_t survivor = pid("auto");

  ASSERT_TRUE(agent_->Stop(SIGTERM, 10s));
  agent_.reset();
  EXPECT_EQ(::kill(survivor, 0), 0) << "the agent stopped its daemon on exit";
  // Issue-free restart for this test: the old copy goes before the agent
  // starts the daemon again.
  ::kill(survivor, SIGKILL);
  std::filesystem::create_directories(daemonDir("broken"));
  std::ofstream(daemonDir("broken") / "spec.json") << "{\"name\": ";

  startAgent();
  auto warning = agent_->WaitLog("skipping daemon with bad spec", 10s);
  ASSERT_TRUE(warning) << agent_->Dump();
  EXPECT_EQ(Str(*warning, "dir"), "broken");
  ASSERT_TRUE(waitState("auto", "running"));
  EXPECT_NE(pid("auto"), survivor);
  EXPECT_EQ(state("manual"), "created");
}

}  // namespace
}  // namespace halvo::e2e
