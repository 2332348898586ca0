// Supervised daemons through the real agent executable: what an operator
// does from the control plane, and what survives an agent restart.
#include <signal.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "protocol/runtime_records.h"
#include "support/child_process.h"
#include "support/process_state.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::HasSubstr;

// Processes of group pgid that have not exited: a killed member that its
// new parent has not reaped yet is a zombie and does not count.
int LiveGroupMembers(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadFile(entry.path() / "stat");
    // The process name stands in parentheses and may itself contain spaces or ")". Only the last
    // ")" reliably ends it.
    const auto close = stat.rfind(')');
    // Text with no ")" is not a process's stat line, so the entry is passed over.
    if (close == std::string::npos) continue;
    // Skips ") ", so the state comes first, then the parent and the group: "7 (sh) S 1 40" leaves
    // "S 1 40".
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") ++n;
  }
  return n;
}

// Fixture with one control plane and one agent process. StartAgent can run again on the same
// directory, which is how the tests model a restart: dir_ and plane_ stay, while agent_ and conn_
// are replaced. Tests act through JSON calls on conn_ and check the outcome from outside as well,
// through /proc, signals and the files in the agent's directory.
class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the agent, which is given the plane's URL on start.
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    StartAgent();
  }
  void TearDown() override {
    // The agent goes first, so it cannot restart, by policy, the daemons killed next. It may be
    // absent if a test stopped half way through a restart.
    if (agent_) (void)agent_->Stop(SIGTERM, 10s);
    // The agent leaves its daemons running on purpose; the test does not.
    for (pid_t p : leftovers_) ::kill(-p, SIGKILL);
  }

  void StartAgent() {
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    // Waits for the new process to connect. Calls made after this go to the new agent and not to
    // the one it replaces.
    auto conn = plane_->NextAgent(20s);
    ASSERT_TRUE(conn) << conn.error().Message() << agent_->Dump();
    conn_ = *conn;
  }

  std::filesystem::path DaemonDir(const std::string& name) const {
    return dir_.Path() / "agent-data" / "daemons" / name;
  }

  // The call's result as parsed JSON; a failed call fails the test with
  // its error.
  boost::json::value Call(std::string_view method, const std::string& params) {
    // Three outcomes are told apart: no reply at all, a reply that carries an error, and a reply
    // without a payload. The first two fail the test; the last gives a null value, as methods that
    // return nothing do.
    auto resp = conn_->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return nullptr;
    EXPECT_FALSE(resp->error) << method << ": " << resp->error->Text();
    if (resp->payload.empty()) return nullptr;
    return boost::json::parse(resp->payload.text);
  }
  // Here the error in the reply is the result, so only a missing reply fails the test. An empty
  // optional means the agent accepted the call.
  std::optional<protocol::Error> CallError(std::string_view method, const std::string& params) {
    auto resp = conn_->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->error : std::nullopt;
  }
  std::string State(const std::string& id) {
    auto v = Call("runtime.get", fmt::format(R"({{"type":"daemon","id":"{}"}})", id));
    // A failed call gives "", which matches none of the states the tests wait for.
    return v.is_object() ? std::string(v.at("descriptor").at("status").at("state").as_string()) : "";
  }
  bool WaitState(const std::string& id, const std::string& want, Duration timeout = 10s) {
    // Each poll is a full call to the agent. A state that comes and goes between two polls can be
    // missed, so wait only for states that last.
    return Eventually([&] { return State(id) == want; }, timeout);
  }
  // Returns 0 when the reply names no process. It also registers the pid for cleanup, so a test
  // that leaves a daemon running should ask for its pid at least once.
  pid_t Pid(const std::string& id) {
    auto v = Call("runtime.inspect", fmt::format(R"({{"type":"daemon","id":"{}"}})", id));
    const auto* p = v.is_object() ? v.as_object().if_contains("pid") : nullptr;
    pid_t n = p ? static_cast<pid_t>(p->as_int64()) : 0;
    // Zero must stay out of the list: TearDown negates each entry, and kill with 0 would signal
    // the test's own process group.
    if (n) leftovers_.push_back(n);
    return n;
  }
  // The script runs under /bin/sh -c. The extra text is raw JSON members placed after "cmd", such
  // as "autoStart":true, without a leading comma. The name goes into the JSON unescaped, so it
  // must hold no quotes or backslashes.
  void Create(const std::string& name, const std::string& script, const std::string& extra = "") {
    // Encoding the command as JSON escapes the quotes that scripts contain.
    auto cmd = json::Encode(std::vector<std::string>{"/bin/sh", "-c", script});
    std::string config = fmt::format(R"({{"cmd":{}{}{}}})", *cmd, extra.empty() ? "" : ",", extra);
    Call("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"daemon","config":{}}}}})", name, config));
  }
  // The next data frame of a stream, as text; empty when the stream closed
  // or nothing came in time.
  std::string NextData(const std::string& stream, Duration timeout = 10s) {
    auto frame = conn_->NextFrame(stream, timeout);
    // A timeout, a closed stream and a frame of another kind all read as "", so callers cannot
    // tell them apart.
    if (!frame || frame->op != protocol::kOpData) return "";
    return frame->data.data;
  }
  // The newest line of a daemon's log as "source:line", without following.
  std::string LastLogLine(const std::string& id) {
    auto logs =
        conn_->OpenStream("runtime.logs", json::RawJson{fmt::format(R"({{"type":"daemon","id":"{}","tail":1}})", id)});
    if (!logs) return "<none>";
    return LogLine(*logs);
  }
  std::string LogLine(const std::string& stream) {
    auto text = NextData(stream);
    if (text.empty()) return "<none>";
    auto line = json::Decode<protocol::LogLine>(text);
    return line ? line->source + ":" + line->line : "<bad frame>";
  }

  // The live (not zombie) processes that carry this test's marker in their
  // environment: the daemons started with markedEnv().
  std::vector<pid_t> MarkedProcesses() const {
    const std::string mark = "HALVO_E2E_MARK=" + dir_.Path().string();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only names made up of digits are process ids.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string env = ReadFile(entry.path() / "environ");
      // Entries in environ end with a NUL. Matching it too keeps a longer path with the same
      // beginning from counting; the second test accepts a mark that ends the text without one.
      if (env.find(mark + '\0') == std::string::npos && !env.ends_with(mark)) continue;
      const std::string stat = ReadFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      // A zombie has already ended and only waits to be reaped, so it does not count as running.
      if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
      found.push_back(std::stoi(name));
    }
    return found;
  }
  // Gives a JSON member ready to pass as the extra text of Create.
  std::string MarkedEnv() const { return fmt::format(R"("env":{{"HALVO_E2E_MARK":"{}"}})", dir_.Path().string()); }
  // Restarts the agent after ending it with sig.
  void RestartAgent(int sig) {
    // The old agent must be gone before the next one starts on the same directory.
    ASSERT_TRUE(agent_->Stop(sig, 10s));
    agent_.reset();
    StartAgent();
  }
  std::string LogText(const std::string& id) {
    auto logs =
        conn_->OpenStream("runtime.logs", json::RawJson{fmt::format(R"({{"type":"daemon","id":"{}","tail":-1}})", id)});
    std::string all;
    for (std::string line; logs && (line = LogLine(*logs)) != "<none>";) all += line + "\n";
    return all;
  }
  boost::json::object Status(const std::string& id) {
    auto v = Call("runtime.get", fmt::format(R"({{"type":"daemon","id":"{}"}})", id));
    // After a failed call the object is empty, and reading a field with at() then throws, which
    // fails the test.
    return v.is_object() ? v.at("descriptor").at("status").as_object() : boost::json::object{};
  }

  // Declared first and so destroyed last: the directory outlives the agent and the plane that use
  // it.
  TempDir dir_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<AgentConn> conn_;
  // Pids seen by Pid(). Each is used as a group id in TearDown, which reaches the children of a
  // daemon that leads its own group.
  std::vector<pid_t> leftovers_;
};

TEST_F(DaemonE2ETest, CreateFollowLogsUseTheConsoleAndRemove) {
  // Each input line is answered on both stdout and stderr, which lets the test check that the two
  // sources are kept apart.
  Create("echo", R"(echo ready; while read l; do echo "out $l"; echo "err $l" >&2; done)", R"("autoStart":true)");
  ASSERT_TRUE(WaitState("echo", "running"));
  EXPECT_THAT(Call("runtime.list", R"({"type":"daemon"})")
                  .at("runtimes")
                  .as_array()
                  .at(0)
                  .at("descriptor")
                  .at("id")
                  .as_string(),
              "echo");

  // The console replays the last log lines, one frame each (the
  // supervisor's line first, then the daemon's), then carries input and
  // output.
  const pid_t started = Pid("echo");
  // The console is opened with a tail of 2, so "ready" must be in the log first; otherwise the
  // replay could hold only the supervisor's line.
  ASSERT_TRUE(Eventually([&] { return LastLogLine("echo") == "stdout:ready"; }, 10s));
  auto console = conn_->OpenStream("runtime.console", json::RawJson{R"({"type":"daemon","id":"echo","tail":2})"});
  ASSERT_TRUE(console);
  EXPECT_EQ(NextData(*console), fmt::format("started pid {}\n", started));
  EXPECT_EQ(NextData(*console), "ready\n");
  ASSERT_TRUE(conn_->SendData(*console, "one\n"));
  std::string seen;
  // The two outputs travel separately and may arrive in either order or in pieces, so the text is
  // collected until both answers are in it.
  while (seen.find("err one\n") == std::string::npos || seen.find("out one\n") == std::string::npos) {
    auto more = NextData(*console);
    ASSERT_FALSE(more.empty()) << seen;
    seen += more;
  }

  // Logs: the backlog with the chosen tail, then following new lines from
  // both streams.
  auto logs =
      conn_->OpenStream("runtime.logs", json::RawJson{R"({"type":"daemon","id":"echo","tail":2,"follow":true})"});
  ASSERT_TRUE(logs);
  std::string a = LogLine(*logs), b = LogLine(*logs);
  // The tail picks the two newest lines, whose order is not fixed because they come from different
  // sources.
  EXPECT_THAT((std::vector<std::string>{a, b}), ::testing::UnorderedElementsAre("stdout:out one", "stderr:err one"));
  ASSERT_TRUE(conn_->SendData(*console, "two\n"));
  std::string c = LogLine(*logs), d = LogLine(*logs);
  EXPECT_THAT((std::vector<std::string>{c, d}), ::testing::UnorderedElementsAre("stdout:out two", "stderr:err two"));
  ASSERT_TRUE(conn_->CloseStream(*console));
  ASSERT_TRUE(conn_->CloseStream(*logs));

  // The log file has the output with timestamps (written just after the
  // line went to followers, so it may take a moment).
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) out two\n)");
  // Kept outside the lambda so that a failure prints the last content read.
  std::string content;
  EXPECT_TRUE(Eventually(
      [&] {
        content = ReadFile(DaemonDir("echo") / "daemon.log");
        return std::regex_search(content, stamped);
      },
      5s))
      << content;

  const pid_t p = Pid("echo");
  auto refused = CallError("runtime.remove", R"({"type":"daemon","id":"echo"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "invalid");
  EXPECT_EQ(refused->message, "runtime: invalid state transition: daemon echo is running (use force)");
  // Signal 0 only asks whether the process exists: the refused call must have left it running.
  EXPECT_EQ(::kill(p, 0), 0);
  Call("runtime.remove", R"({"type":"daemon","id":"echo","force":true,"purge":true})");
  // Checked without waiting. A zombie would still answer signal 0, so the daemon must be both dead
  // and reaped by the time the call returns.
  EXPECT_NE(::kill(p, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(DaemonDir("echo")));
}

TEST_F(DaemonE2ETest, ActionsUpdateAndConsoleOnAStoppedDaemon) {
  Create("svc", "echo v1; exec sleep 30");
  // Stopping a daemon that never ran is accepted, while starting one that already runs is refused
  // further down.
  auto err = CallError("runtime.action", R"({"type":"daemon","id":"svc","action":"stop"})");
  EXPECT_FALSE(err);
  Call("runtime.action", R"({"type":"daemon","id":"svc","action":"start"})");
  ASSERT_TRUE(WaitState("svc", "running"));
  auto again = CallError("runtime.action", R"({"type":"daemon","id":"svc","action":"start"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "runtime: invalid state transition: daemon svc is already running");

  const pid_t first = Pid("svc");
  Call("runtime.update",
       R"({"type":"daemon","id":"svc","spec":{"name":"svc","type":"daemon","config":{"cmd":["sleep","31"]}}})");
  ASSERT_TRUE(WaitState("svc", "running"));
  // A new pid shows that the update replaced the process instead of only storing the new command;
  // the next check shows that the old one is gone.
  EXPECT_NE(Pid("svc"), first);
  EXPECT_NE(::kill(first, 0), 0);

  Call("runtime.action", R"({"type":"daemon","id":"svc","action":"stop"})");
  EXPECT_EQ(State("svc"), "stopped");
  auto console = conn_->OpenStream("runtime.console", json::RawJson{R"({"type":"daemon","id":"svc"})"});
  // Opening the stream succeeds even though the daemon is stopped. The refusal comes afterwards,
  // as a close frame that carries the error.
  ASSERT_TRUE(console);
  auto close = conn_->NextFrame(*console, 10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, protocol::kOpClose);
  ASSERT_TRUE(close->error);
  EXPECT_EQ(close->error->code, "invalid");
  EXPECT_EQ(close->error->message, "runtime: invalid state transition: daemon is not running");
}

TEST_F(DaemonE2ETest, RestartPoliciesEndInTheirStates) {
  struct Case {
    const char* name;
    const char* script;
    const char* extra;
    const char* end;
    // A process ended by a signal has no exit code of its own and is reported as -1, as the "kill
    // -9 $$" case shows.
    std::int64_t exit_code;
    const char* last_line;  // the supervisor's last word
  };
  const Case cases[] = {
      {"always-limit", "exit 0", R"("restartPolicy":"always","maxRestarts":2)", "failed", 0,
       "system:giving up after 2 restarts"},
      {"on-failure-clean", "exit 0", R"("restartPolicy":"on-failure")", "stopped", 0, "system:exited with code 0"},
      {"never-signal", "kill -9 $$", R"("restartPolicy":"never")", "failed", -1, "system:exited with code -1"},
  };
  // All are created before the first wait, so their runs overlap and the waits do not add up.
  for (const auto& c : cases) Create(c.name, c.script, std::string(c.extra) + R"(,"autoStart":true)");
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitState(c.name, c.end)) << c.name << " is " << State(c.name);
    EXPECT_EQ(Status(c.name).at("exitCode").as_int64(), c.exit_code) << c.name;
    EXPECT_EQ(LastLogLine(c.name), c.last_line) << c.name;
  }
  // The first run and two restarts.
  const std::string always = LogText("always-limit");
  std::size_t runs = 0;
  // Moves one character past each match, so the next search finds the following start line.
  for (std::size_t at = 0; (at = always.find("system:started pid ", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 3u) << always;
  // Counts restarts and not runs: three starts are one first run and two restarts.
  EXPECT_EQ(Status("always-limit").at("restartCount").as_int64(), 2);
}

TEST_F(DaemonE2ETest, GracefulStopUsesTheStopCommandThenTheSignalThenKills) {
  struct Case {
    const char* name;
    const char* script;
    std::int64_t exit_code;
    std::vector<std::string> stop_lines;  // every line after the start
  };
  const Case cases[] = {
      // Ends on its stop command: no signal is sent.
      {"polite",
       "trap 'echo got TERM' TERM; read line; echo \"bye $line\"; exit 0",
       0,
       {"system:sent stop command: quit", "stdout:bye quit", "system:exited with code 0"}},
      // Ignores the command and the signal: killed after the second timeout.
      {"stubborn",
       "trap '' TERM; echo ready; while :; do sleep 0.1; done",
       -1,
       {"system:sent stop command: quit", "system:stop command did not finish in time, signalling",
        "system:stop timeout exceeded, killing", "system:exited with code -1"}},
  };
  for (const auto& c : cases) {
    // The one-second timeout applies to each stage. "stubborn" uses it up twice, once after the
    // command and once after the signal, before it is killed.
    Create(c.name, c.script, R"("stopCommand":"quit","stopTimeoutSeconds":1,"autoStart":true)");
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitState(c.name, "running"));
    const pid_t p = Pid(c.name);
    Call("runtime.action", fmt::format(R"({{"type":"daemon","id":"{}","action":"stop"}})", c.name));
    // Checked without waiting: the stop call answers only once the daemon has ended.
    EXPECT_EQ(State(c.name), "stopped") << c.name;
    EXPECT_EQ(Status(c.name).at("exitCode").as_int64(), c.exit_code) << c.name;
    // "stubborn" keeps starting short sleeps, so killing only the shell could leave one of them
    // behind in the group.
    EXPECT_EQ(LiveGroupMembers(p), 0) << c.name << ": a process of its group is left";
    // The daemon may answer before the supervisor notes what it sent, so
    // the order between the two sides is not fixed.
    std::vector<std::string> lines;
    std::istringstream text(LogText(c.name));
    for (std::string line; std::getline(text, line);) {
      // Start-up lines are left out, so only what the stop caused is compared.
      if (!line.starts_with("system:started pid ") && line != "stdout:ready") lines.push_back(line);
    }
    // The whole set must match. "polite" traps TERM with an echo, so a signal sent to it
    // needlessly would show up as an extra line.
    EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(c.stop_lines)) << c.name;
  }
}

TEST_F(DaemonE2ETest, AgentRestartKeepsDaemonsRunningAndBringsBackStoredOnes) {
  Create("auto", "exec sleep 60", R"("autoStart":true)");
  Create("manual", "exec sleep 60");
  ASSERT_TRUE(WaitState("auto", "running"));
  const pid_t survivor = Pid("auto");

  ASSERT_TRUE(agent_->Stop(SIGTERM, 10s));
  agent_.reset();
  EXPECT_EQ(::kill(survivor, 0), 0) << "the agent stopped its daemon on exit";
  // The old copy ends while no agent runs: the next one starts the daemon
  // again instead of adopting it.
  ::kill(survivor, SIGKILL);
  // A signal takes effect when the process next runs, which on a busy
  // host can be after the next agent has found it alive and adopted it.
  ASSERT_TRUE(Eventually([&] { return LiveGroupMembers(survivor) == 0; }, 10s));
  std::filesystem::create_directories(DaemonDir("broken"));
  std::ofstream(DaemonDir("broken") / "spec.json") << "{\"name\": ";

  StartAgent();
  auto warning = agent_->WaitLog("skipping daemon with bad spec", 10s);
  ASSERT_TRUE(warning) << agent_->Dump();
  EXPECT_EQ(Str(*warning, "dir"), "broken");
  ASSERT_TRUE(WaitState("auto", "running"));
  EXPECT_NE(Pid("auto"), survivor);
  EXPECT_EQ(State("manual"), "created");
}

TEST_F(DaemonE2ETest, WhatAFailedMainProcessLeftBehindKeepsItsRunAndGoesWithAForcedRemove) {
  Create("lingering", "sleep 300 & exit 3",
         R"("autoStart":true,"restartPolicy":"on-failure","maxRestarts":2,)" + MarkedEnv());
  // The main process is gone at once; its sleep keeps the run.
  ASSERT_TRUE(Eventually([&] { return State("lingering") == "running" && Pid("lingering") == 0; }, 10s));
  ASSERT_TRUE(Eventually([&] { return MarkedProcesses().size() == 1; }, 5s));
  const pid_t member = MarkedProcesses()[0];
  leftovers_.push_back(::getpgid(member));  // its group, led by the ended main process
  // Past the moment a run used to end (2 s) and be restarted (1 s later).
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(MarkedProcesses(), std::vector<pid_t>{member}) << "the daemon was started beside what its run left";
  EXPECT_EQ(State("lingering"), "running");
  EXPECT_FALSE(CallError("runtime.metrics", R"({"type":"daemon","id":"lingering"})"));

  EXPECT_FALSE(CallError("runtime.remove", R"({"type":"daemon","id":"lingering","force":true})"));
  EXPECT_TRUE(Eventually([&] { return MarkedProcesses().empty(); }, 2s)) << "the removal left the run's sleep";
}

// An agent restart leaves the daemons running; the next agent takes each
// one back instead of starting a second copy, whether the old agent was
// stopped or killed.
class DaemonAdoptionTest : public DaemonE2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonAdoptionTest, RestartedAgentAdoptsTheRunningDaemonAndCanStopIt) {
  Create("web", "exec sleep 300", R"("autoStart":true,"stopSignal":"SIGTERM",)" + MarkedEnv());
  ASSERT_TRUE(WaitState("web", "running"));
  const pid_t first = Pid("web");
  const std::string started_at(Status("web").at("startedAt").as_string());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DaemonDir("web") / "run.json"); }, 5s));

  // The run is known by what its process cannot change: pid, start time
  // and session, one of its own even where the agent's session is not
  // visible (a pid namespace entered from outside reads it as 0).
  const auto rec = boost::json::parse(ReadFile(DaemonDir("web") / "run.json"));
  EXPECT_EQ(rec.at("session").as_int64(), first);
  EXPECT_EQ(::getsid(first), first);

  RestartAgent(GetParam());
  ASSERT_TRUE(agent_->WaitLog("adopted running daemon", 10s)) << agent_->Dump();
  EXPECT_EQ(State("web"), "running");
  EXPECT_EQ(Pid("web"), first);
  EXPECT_EQ(Status("web").at("startedAt").as_string(), started_at);
  EXPECT_THAT(MarkedProcesses(), ::testing::ElementsAre(first));
  EXPECT_THAT(
      LogText("web"),
      HasSubstr(fmt::format(
          "system:adopted pid {} left running by the previous agent; its output is lost until it restarts\n", first)));

  Call("runtime.action", R"({"type":"daemon","id":"web","action":"stop"})");
  EXPECT_EQ(State("web"), "stopped");
  EXPECT_TRUE(MarkedProcesses().empty());
  EXPECT_FALSE(std::filesystem::exists(DaemonDir("web") / "run.json"));
  EXPECT_THAT(
      LogText("web"),
      HasSubstr("system:exited with an unknown code (adopted from the previous agent; counted as a clean exit)\n"));
}

TEST_P(DaemonAdoptionTest, AdoptedDaemonsUnknownEndCountsAsACleanOne) {
  // A one-shot job that finishes while no agent is its parent: its exit
  // status cannot be known, and it must not run a second time.
  struct Case {
    const char* policy;
    const char* end;  // "" when it is started again
  };
  const Case cases[] = {{"on-failure", "stopped"}, {"never", "stopped"}, {"always", ""}};
  for (const auto& c : cases) {
    Create(c.policy, "exec sleep 300",
           fmt::format(R"("autoStart":true,"restartPolicy":"{}",)", c.policy) + MarkedEnv());
    ASSERT_TRUE(WaitState(c.policy, "running")) << c.policy;
  }
  std::map<std::string, pid_t> first;
  for (const auto& c : cases) {
    first[c.policy] = Pid(c.policy);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DaemonDir(c.policy) / "run.json"); }, 5s));
  }

  RestartAgent(GetParam());
  ASSERT_TRUE(agent_->WaitLog("adopted running daemon", 10s)) << agent_->Dump();
  for (const auto& c : cases) ASSERT_EQ(::kill(first[c.policy], SIGTERM), 0) << c.policy;
  for (const auto& c : cases) {
    if (*c.end != 0) {
      ASSERT_TRUE(WaitState(c.policy, c.end)) << c.policy << ": " << LogText(c.policy);
      EXPECT_FALSE(Status(c.policy).contains("exitCode")) << c.policy;
      EXPECT_EQ(Status(c.policy).at("restartCount").as_int64(), 0) << c.policy;
      continue;
    }
    ASSERT_TRUE(Eventually(
        [&] {
          const pid_t now = Pid(c.policy);
          return now != 0 && now != first[c.policy];
        },
        10s))
        << LogText(c.policy);
    EXPECT_EQ(Status(c.policy).at("restartCount").as_int64(), 1);
  }
  // Only the restarted one runs. A process that has only just been
  // started may still be in its exec, when its environment reads empty.
  const pid_t second = Pid("always");
  EXPECT_TRUE(Eventually([&] { return MarkedProcesses() == std::vector<pid_t>{second}; }, 5s));
  EXPECT_THAT(MarkedProcesses(), ::testing::ElementsAre(second));
}

TEST_P(DaemonAdoptionTest, DaemonThatRewritesItsProcessTitleIsTakenBackNotStartedTwice) {
  // Perl writes a long $0 over its arguments and environment: nothing the
  // daemon's memory held can tell the run after this.
  const std::string script =
      R"($0 = "titled " . ("x" x 1048576); open(my $f, ">>", "pids"); print $f "$$\n"; close $f;)"
      R"( $| = 1; print "titled\n"; sleep 300;)";
  auto cmd = json::Encode(std::vector<std::string>{"perl", "-e", script});
  Call("runtime.create",
       fmt::format(R"({{"spec":{{"name":"titled","type":"daemon","config":{{"cmd":{},"autoStart":true}}}}}})", *cmd));
  ASSERT_TRUE(WaitState("titled", "running"));
  const pid_t first = Pid("titled");
  ASSERT_TRUE(Eventually([&] { return ReadFile(DaemonDir("titled") / "pids") == fmt::format("{}\n", first); }, 10s));
  ASSERT_EQ(ReadFile(fmt::format("/proc/{}/environ", first)).find("PATH="), std::string::npos)
      << "the title did not overwrite the environment; the test shows nothing here";

  RestartAgent(GetParam());
  ASSERT_TRUE(agent_->WaitLog("adopted running daemon", 10s)) << agent_->Dump();
  EXPECT_EQ(State("titled"), "running");
  EXPECT_EQ(Pid("titled"), first);
  EXPECT_EQ(ReadFile(DaemonDir("titled") / "pids"), fmt::format("{}\n", first)) << "a second copy was started";
  Call("runtime.action", R"({"type":"daemon","id":"titled","action":"stop"})");
  EXPECT_EQ(State("titled"), "stopped");
  EXPECT_TRUE(Eventually([&] { return !testsupport::Running(first); }, 5s));
}

// Runs both adoption tests twice. SIGKILL gives the agent no chance to write anything on its way
// out, so the record must already be there; SIGTERM goes through its orderly exit, which must
// leave both the record and the daemon in place.
INSTANTIATE_TEST_SUITE_P(AgentEndedBy, DaemonAdoptionTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "SIGKILL" : "SIGTERM"; });

TEST_F(DaemonE2ETest, RecordedProcessIdTakenByAnotherProcessIsNotAdopted) {
  Create("web", "exec sleep 300", R"("autoStart":true,)" + MarkedEnv());
  ASSERT_TRUE(WaitState("web", "running"));
  const pid_t first = Pid("web");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DaemonDir("web") / "run.json"); }, 5s));
  ASSERT_TRUE(agent_->Stop(SIGKILL, 10s));
  agent_.reset();
  ::kill(-first, SIGKILL);

  // The daemon's pid now names an unrelated process: the record is edited
  // to point at one, with the daemon's own start time still in it.
  auto other = testsupport::ChildProcess::Start("/bin/sleep", {"300"}, {});
  ASSERT_TRUE(other) << other.error().Message();
  const auto record = DaemonDir("web") / "run.json";
  auto rec = boost::json::parse(ReadFile(record));
  rec.as_object()["pid"] = other->Pid();
  rec.as_object()["pgid"] = other->Pid();
  std::ofstream(record, std::ios::trunc) << boost::json::serialize(rec);

  StartAgent();
  auto refused = agent_->WaitLog("not taking back daemon run", 10s);
  ASSERT_TRUE(refused) << agent_->Dump();
  EXPECT_THAT(Str(*refused, "err"), HasSubstr(fmt::format("process {}", other->Pid())));
  ASSERT_TRUE(WaitState("web", "running"));
  const pid_t second = Pid("web");
  EXPECT_NE(second, other->Pid());
  EXPECT_NE(second, first);
  EXPECT_TRUE(Eventually([&] { return MarkedProcesses() == std::vector<pid_t>{second}; }, 5s));
  EXPECT_THAT(MarkedProcesses(), ::testing::ElementsAre(second));
  EXPECT_EQ(::kill(other->Pid(), 0), 0) << "the unrelated process was touched";
  Call("runtime.action", R"({"type":"daemon","id":"web","action":"stop"})");
  EXPECT_EQ(::kill(other->Pid(), 0), 0) << "the unrelated process was stopped with the daemon";
}

TEST_F(DaemonE2ETest, ForgedRecordNamingAnotherGroupLeaderWithItsStartTimeIsNotAdopted) {
  Create("web", "exec sleep 300", R"("autoStart":true,)" + MarkedEnv());
  ASSERT_TRUE(WaitState("web", "running"));
  const pid_t first = Pid("web");
  const auto record = DaemonDir("web") / "run.json";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); }, 5s));
  ASSERT_TRUE(agent_->Stop(SIGKILL, 10s));
  agent_.reset();
  ::kill(-first, SIGKILL);

  // Everything a forger can learn: the victim's pid and its start time
  // from /proc, and the old record itself.
  auto victim = testsupport::ChildProcess::Start("/usr/bin/setsid", {"sleep", "300"}, {});
  ASSERT_TRUE(victim) << victim.error().Message();
  const pid_t vpid = victim->Pid();
  ASSERT_TRUE(Eventually([&] { return ::getpgid(vpid) == vpid; }, 5s));
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", vpid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time
  auto rec = boost::json::parse(ReadFile(record));
  rec.as_object()["pid"] = vpid;
  rec.as_object()["pgid"] = vpid;
  rec.as_object()["startTicks"] = std::stoull(field);
  std::ofstream(record, std::ios::trunc) << boost::json::serialize(rec);

  StartAgent();
  ASSERT_TRUE(WaitState("web", "running"));
  const pid_t second = Pid("web");
  EXPECT_NE(second, vpid);
  EXPECT_FALSE(agent_->Dump().find("adopted running daemon") != std::string::npos) << agent_->Dump();
  Call("runtime.action", R"({"type":"daemon","id":"web","action":"stop"})");
  EXPECT_EQ(::kill(vpid, 0), 0) << "the forged record's process was stopped with the daemon";
  EXPECT_TRUE(MarkedProcesses().empty());
}

TEST_F(DaemonE2ETest, StoredDaemonWithoutAutostartWhoseProcessIsGoneStaysStopped) {
  Create("manual", "exec sleep 300", MarkedEnv());
  // Started by hand: it runs, but its spec does not ask for a start when an agent comes up.
  Call("runtime.action", R"({"type":"daemon","id":"manual","action":"start"})");
  ASSERT_TRUE(WaitState("manual", "running"));
  const pid_t first = Pid("manual");
  ASSERT_TRUE(agent_->Stop(SIGKILL, 10s));
  agent_.reset();
  ::kill(-first, SIGKILL);
  // Makes sure the old process is gone, so the next agent finds a record whose process no longer
  // exists.
  ASSERT_TRUE(Eventually([&] { return MarkedProcesses().empty(); }, 5s));

  StartAgent();
  // The state is that of a spec just loaded; the earlier run leaves no trace in it.
  EXPECT_EQ(State("manual"), "created");
  EXPECT_TRUE(MarkedProcesses().empty());
  // The leftover record is already removed when the agent answers, although the daemon was not
  // started again.
  EXPECT_FALSE(std::filesystem::exists(DaemonDir("manual") / "run.json"));
}

}  // namespace
}  // namespace halvo::e2e
