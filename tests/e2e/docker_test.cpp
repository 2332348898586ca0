// Docker containers and resources through the real agent executable,
// against the host's real Docker Engine: what an operator does from the
// control plane. Each test touches only what it made itself (names with a
// per-test prefix, containers carrying its label) and removes it afterwards,
// since other test runs share the Engine.
#include <signal.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "core/base64.h"
#include "e2e/docker_engine.h"
#include "e2e/harness.h"
#include "protocol/runtime_records.h"
#include "protocol/terminal_records.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::HasSubstr;

// Fixture that runs the agent executable against a control plane in this process. SetUp leaves
// conn_ as the live connection, and the helpers below build JSON requests, send them through it
// and unpack the answers. Helpers that return a value use EXPECT rather than ASSERT, so after a
// failed call the test goes on with a null or empty result that it has to check.
class DockerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireDockerEngine();
    // A fatal failure inside RequireDockerEngine returns only from that function, so SetUp has to
    // stop by itself. prefix_ is still empty then, which tells TearDown that there is nothing to
    // clean up.
    if (HasFatalFailure()) return;
    // Set before the steps that can fail, so that TearDown cleans up under this prefix even if the
    // agent never connects.
    prefix_ = UniqueDockerPrefix();
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    // The agent is a separate process and connects in its own time. If it has not done so within
    // 20 seconds, its dump goes into the failure message.
    auto conn = plane_->NextAgent(20s);
    ASSERT_TRUE(conn) << conn.error().Message() << agent_->Dump();
    conn_ = *conn;
  }
  // Also runs after a SetUp that stopped halfway, hence the two guards. The agent is stopped
  // first, so that it is not working on the containers while they are removed.
  void TearDown() override {
    if (agent_) (void)agent_->Stop(SIGTERM, 10s);
    if (!prefix_.empty()) CleanUpDocker(prefix_);
  }

  // For calls that must succeed. A transport failure or an error answer fails the test and gives a
  // JSON null; an empty payload gives null too, without a failure. Callers that read the result
  // check is_object() first where null would break them.
  boost::json::value Call(std::string_view method, const std::string& params, Duration timeout = 60s) {
    auto resp = conn_->Call(method, json::RawJson{params}, timeout);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return nullptr;
    EXPECT_FALSE(resp->error) << method << " " << params << ": " << resp->error->Text();
    if (resp->error || resp->payload.empty()) return nullptr;
    return boost::json::parse(resp->payload.text);
  }
  // The counterpart of Call for requests that must be refused. nullopt means that the call
  // succeeded or got no answer, so tests assert the result before reading its code.
  std::optional<protocol::Error> CallError(std::string_view method, const std::string& params) {
    auto resp = conn_->Call(method, json::RawJson{params}, 60s);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->error : std::nullopt;
  }
  // Gives the two fields without braces, so that callers can add more after them. In a format
  // string "{{{}}}" is a literal brace, the argument and a literal brace, which makes
  // {"type":"docker","id":"abc"} for the id abc.
  std::string Ref(const std::string& id) const { return fmt::format(R"("type":"docker","id":"{}")", id); }

  // Creates a container from config (a JSON object) and returns its id.
  std::string Create(const std::string& name, const std::string& config, const std::string& labels = "") {
    // labels is spliced in after the halvo.test label and so has to begin with a comma, as in
    // ,"tier":"spec", while config is a whole object. CleanUpDocker finds the container by the
    // halvo.test label, even when the test stops early.
    auto v =
        Call("runtime.create",
             fmt::format(R"({{"spec":{{"name":"{}","type":"docker","labels":{{"halvo.test":"{}"{}}},"config":{}}}}})",
                         name, prefix_, labels, config));
    // An empty id stands for a failed create, which Call has already recorded.
    return v.is_object() ? std::string(v.at("id").as_string()) : "";
  }
  // extra is raw JSON placed after the action and must start with a comma, like
  // ,"signal":"SIGKILL". Nothing is returned: a refused action shows up as a failure recorded by
  // Call.
  void Action(const std::string& id, const std::string& act, const std::string& extra = "") {
    Call("runtime.action", fmt::format(R"({{{},"action":"{}"{}}})", Ref(id), act, extra));
  }
  // Falls back to an empty object when the call fails, which State in turn reports as an empty
  // string, a value that matches no expected state.
  boost::json::object Status(const std::string& id) {
    auto v = Call("runtime.get", fmt::format("{{{}}}", Ref(id)));
    return v.is_object() ? v.at("descriptor").at("status").as_object() : boost::json::object{};
  }
  std::string State(const std::string& id) {
    auto s = Status(id);
    return s.contains("state") ? std::string(s.at("state").as_string()) : "";
  }
  // The Engine's own exit code of the last run, from the inspect document.
  std::int64_t ExitCode(const std::string& id) {
    auto doc = Call("runtime.inspect", fmt::format("{{{}}}", Ref(id)));
    // -1 marks a failed inspect and cannot be mistaken for a real exit code, which lies between 0
    // and 255.
    return doc.is_object() ? doc.at("State").at("ExitCode").as_int64() : -1;
  }
  // Polls through State and therefore through Call, so an error answer during the wait fails the
  // test even if the wanted state is reached later.
  bool WaitState(const std::string& id, const std::string& want, Duration timeout = 20s) {
    return Eventually([&] { return State(id) == want; }, timeout);
  }
  // Data frames of a stream appended until pred holds or timeout passes.
  std::string ReadUntil(const std::string& stream, const std::function<bool(const std::string&)>& pred,
                        Duration timeout = 15s) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    // The predicate sees all the text so far, not just the newest frame, so a marker split across
    // two frames is still found. Running out of time is no failure here: the caller gets what
    // arrived and judges it.
    while (!pred(got) && Clock::now() < deadline) {
      // Waiting in slices of 500 ms lets the loop look at the deadline again on a silent stream;
      // the total can overrun the timeout by about one slice.
      auto frame = conn_->NextFrame(stream, 500ms);
      if (!frame) continue;
      if (frame->op == protocol::kOpClose) break;
      if (frame->op == protocol::kOpData) got += frame->data.data;
    }
    return got;
  }
  // Unlike ReadUntil, takes each data frame as one JSON record. Returns fewer than n lines when
  // the stream closes or time runs out, so callers assert the size before they index.
  std::vector<protocol::LogLine> LogLines(const std::string& stream, std::size_t n, Duration timeout = 15s) {
    std::vector<protocol::LogLine> lines;
    const auto deadline = Clock::now() + timeout;
    while (lines.size() < n && Clock::now() < deadline) {
      auto frame = conn_->NextFrame(stream, 500ms);
      if (!frame) continue;
      if (frame->op == protocol::kOpClose) break;
      if (frame->op != protocol::kOpData) continue;
      auto line = json::Decode<protocol::LogLine>(frame->data.data);
      EXPECT_TRUE(line) << frame->data.data;
      if (line) lines.push_back(*line);
    }
    return lines;
  }
  // Volumes and networks are cleaned up by the start of their name, so those a test makes have to
  // be named through this.
  std::string Name(const std::string& suffix) const { return prefix_ + "-" + suffix; }

  // Members are destroyed in reverse order: the connection goes before the agent and the control
  // plane, and the directory the agent was started in goes last.
  TempDir dir_;
  std::string prefix_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<AgentConn> conn_;
};

// Config fields without the outer braces, so that tests can append their own. A shell runs its
// trap only once the foreground command ends, so the short sleep keeps the reaction to TERM within
// about 0.2 seconds. Exit code 7 tells a handled TERM from a forced kill, which gives 137.
constexpr const char* kSleeper =
    R"("image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","trap 'exit 7' TERM; while true; do sleep 0.2; done"])";

// Looks at the providers in the agent's hello, so Docker must already have been probed when the
// agent connects, not only by a later heartbeat.
TEST_F(DockerE2ETest, ProviderIsAdvertisedFirstAndAvailable) {
  const protocol::ProviderInfo* docker = nullptr;
  for (const auto& p : conn_->Hello().providers)
    if (p.type == "docker") docker = &p;
  ASSERT_TRUE(docker);
  EXPECT_TRUE(docker->available) << docker->message;
  EXPECT_FALSE(docker->version.empty());
}

// Takes one container through its states in order; each step relies on the state the one before it
// left, so steps cannot be moved around freely.
TEST_F(DockerE2ETest, ContainerLifecycle) {
  // The label "tier" is set in both the config and the spec to show which one wins, while "keep"
  // is only in the config and must survive the merge. The port ":80" leaves the host side open, so
  // the test claims no fixed host port that another run might hold.
  const std::string id =
      Create(Name("web"), fmt::format(R"({{{},"ports":[":80"],"labels":{{"tier":"config","keep":"yes"}}}})", kSleeper),
             R"(,"tier":"spec")");
  ASSERT_FALSE(id.empty());

  // Listed with its name, all its labels (the spec's overriding the
  // config's) and the created state.
  auto list = Call("runtime.list", R"({"type":"docker"})");
  // Points into list, which therefore has to stay alive and unchanged while mine is used.
  const boost::json::object* mine = nullptr;
  // The listing may hold containers of other test runs on the same Engine, so ours is picked out
  // by id and nothing is assumed about the number of entries.
  for (const auto& rt : list.at("runtimes").as_array()) {
    if (rt.at("descriptor").at("id").as_string() == id) mine = &rt.at("descriptor").as_object();
  }
  ASSERT_TRUE(mine) << boost::json::serialize(list);
  EXPECT_EQ(mine->at("name").as_string(), Name("web"));
  EXPECT_EQ(mine->at("labels").at("tier").as_string(), "spec");
  EXPECT_EQ(mine->at("labels").at("keep").as_string(), "yes");
  EXPECT_EQ(mine->at("status").at("state").as_string(), "created");

  // The port mapping reached the Engine.
  auto doc = Call("runtime.inspect", fmt::format("{{{}}}", Ref(id)));
  ASSERT_TRUE(doc.is_object());
  // The mapping named no protocol, and the Engine's key shows that tcp was filled in.
  EXPECT_TRUE(doc.at("HostConfig").at("PortBindings").as_object().contains("80/tcp")) << boost::json::serialize(doc);
  // The config did not ask for an open input, yet it must be there: the console and the stop
  // command of other tests write to containers created the same way.
  EXPECT_TRUE(doc.at("Config").at("OpenStdin").as_bool());

  Action(id, "start");
  // Checked without waiting, so the action may answer only once the new state is visible. The same
  // holds for pause, resume, restart and stop below.
  EXPECT_EQ(State(id), "running");
  Action(id, "start");  // already running: still a success

  // Taken while the container runs: its shell guarantees at least one process and some memory in
  // use.
  auto metrics = Call("runtime.metrics", fmt::format("{{{}}}", Ref(id)));
  ASSERT_TRUE(metrics.is_object());
  EXPECT_GE(metrics.at("pids").as_int64(), 1);
  EXPECT_GT(metrics.at("memory").at("usageBytes").as_int64(), 0);

  Action(id, "pause");
  EXPECT_EQ(State(id), "paused");
  Action(id, "resume");
  EXPECT_EQ(State(id), "running");

  // Stop timeouts are in nanoseconds, so 1000000000 is one second.
  Action(id, "restart", R"(,"stop":{"timeout":1000000000})");
  EXPECT_EQ(State(id), "running");

  // The Engine's stop: the container's TERM trap exits with 7.
  Action(id, "stop", R"(,"stop":{"timeout":5000000000})");
  EXPECT_EQ(State(id), "stopped");
  // The 5 seconds allowed are far more than the 0.2 the trap may need, so a 7 shows that TERM was
  // delivered and no forced kill followed.
  EXPECT_EQ(ExitCode(id), 7);

  Action(id, "start");
  Action(id, "kill", R"(,"signal":"SIGKILL")");
  // Kill only sends the signal and the exit follows by itself, so this state is polled for, unlike
  // the one after a stop.
  ASSERT_TRUE(WaitState(id, "stopped"));
  // SIGKILL cannot be trapped, so the container's 7 does not appear; the code is 128 plus signal
  // number 9.
  EXPECT_EQ(ExitCode(id), 137);

  // The container has already exited, so a plain removal without force has to be enough.
  Call("runtime.remove", fmt::format("{{{}}}", Ref(id)));
  auto err = CallError("runtime.get", fmt::format("{{{}}}", Ref(id)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "not_found");
  EXPECT_THAT(err->message, HasSubstr("runtime: not found: "));
}

// Checks the code and the start of the message for each refusal; what follows the prefix can
// depend on the image. Only a missing image field counts as "invalid" here, while a port without a
// colon comes back as "internal".
TEST_F(DockerE2ETest, CreateRefusals) {
  struct Case {
    std::string config;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"cmd":["x"]})", "invalid", "runtime: invalid spec: image is required"},
      {R"({"image":"halvo-test/busybox:latest","ports":["80"]})", "internal",
       R"(docker: bad port mapping "80" (want host:container[/proto]))"},
      {R"({"image":"halvo-test/no-such-image:1"})", "not_found", "runtime: not found: "},
  };
  // One name can serve all the cases, because a refused create must leave no container holding it.
  for (const auto& c : cases) {
    auto err = CallError("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{}}}}})",
                                                       Name("bad"), c.config));
    ASSERT_TRUE(err) << c.config;
    EXPECT_EQ(err->code, c.code) << c.config;
    EXPECT_THAT(err->message, ::testing::StartsWith(c.message));
  }
  // A name in use.
  ASSERT_FALSE(Create(Name("dup"), fmt::format("{{{}}}", kSleeper)).empty());
  // The first container was never started: the name is taken from creation on.
  auto err = CallError("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{{{}}}}}}})",
                                                     Name("dup"), kSleeper));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("runtime: already exists: "));
}

TEST_F(DockerE2ETest, StopCommandOrTheEngine) {
  // One container obeys its stop command (exit 0 soon after "quit"), the
  // other ignores it and is stopped by the Engine after the wait (its TERM
  // trap gives 7).
  struct Case {
    // The script goes inside a JSON string, so its double quotes are written with a backslash. min
    // and max bound how long the stop call may take.
    const char* suffix;
    const char* script;
    int exit_code;
    Duration min, max;
  } cases[] = {
      {"obeys", R"(while read l; do [ \"$l\" = quit ] && exit 0; done; sleep 100)", 0, 0s, 3s},
      {"ignores", R"(trap 'exit 7' TERM; while true; do sleep 0.2; done)", 7, 2s, 8s},
  };
  // In "obeys", the sleep after the loop keeps the container alive if its input merely ends, so
  // exit code 0 within 3 seconds means that "quit" was read. "ignores" never reads its input and
  // must last the full 2 second wait before TERM gives 7.
  for (const auto& c : cases) {
    const std::string id = Create(
        Name(c.suffix),
        fmt::format(R"({{"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","{}"],"stopCommand":"quit"}})",
                    c.script));
    ASSERT_FALSE(id.empty());
    Action(id, "start");
    ASSERT_TRUE(WaitState(id, "running"));
    std::this_thread::sleep_for(300ms);  // the shell reads its input
    // The time around the call is the time of the stop itself, since the call answers only when
    // the container has stopped, as the state check after it requires.
    const auto start = Clock::now();
    Action(id, "stop", R"(,"stop":{"timeout":2000000000})");
    const auto took = Clock::now() - start;
    EXPECT_EQ(State(id), "stopped") << c.suffix;
    EXPECT_EQ(ExitCode(id), c.exit_code) << c.suffix;
    // The lower bound catches a stop that goes to the Engine without giving the stop command its
    // wait.
    EXPECT_GE(took, c.min) << c.suffix;
    EXPECT_LT(took, c.max) << c.suffix;
  }
}

// The command writes to both outputs and exits with 3, so one answer shows the split, the passed
// environment and a nonzero code that is a result and not a call error.
TEST_F(DockerE2ETest, ExecSplitsOutputAndReportsTheExitCode) {
  const std::string id = Create(Name("exec"), fmt::format("{{{}}}", kSleeper));
  Action(id, "start");
  auto r = Call("runtime.exec",
                fmt::format(R"({{{},"cmd":["/bin/sh","-c","echo out; echo err >&2; echo $GREETING; exit 3"],)"
                            R"("env":["GREETING=hi"],"workingDir":"/tmp"}})",
                            Ref(id)));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("exitCode").as_int64(), 3);
  // Output travels as base64 bytes.
  EXPECT_EQ(Base64Decode(std::string_view(r.at("stdout").as_string())).value_or("<bad>"), "out\nhi\n");
  // "<bad>" equals no expected output, so text that is not valid base64 shows up as a plain
  // mismatch.
  EXPECT_EQ(Base64Decode(std::string_view(r.at("stderr").as_string())).value_or("<bad>"), "err\n");

  // Nothing was created under this name, so the exec must be refused before a command runs.
  auto err = CallError("runtime.exec", fmt::format(R"({{"type":"docker","id":"{}","cmd":["true"]}})", Name("missing")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "not_found");
}

// stty size prints rows before columns, so a terminal of 100 columns and 30 rows answers "30 100",
// and "40 120" after the resize.
TEST_F(DockerE2ETest, TerminalWithResize) {
  const std::string id = Create(Name("term"), fmt::format("{{{}}}", kSleeper));
  Action(id, "start");
  auto stream = conn_->OpenStream(
      "terminal.open", json::RawJson{fmt::format(R"({{"target":"runtime",{},"cols":100,"rows":30}})", Ref(id))});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(conn_->SendData(*stream, "stty size\n"));
  EXPECT_THAT(ReadUntil(*stream, [](const std::string& s) { return s.find("30 100") != std::string::npos; }),
              HasSubstr("30 100"));
  ASSERT_TRUE(conn_->SendCtrl(*stream, json::RawJson{R"({"resize":{"cols":120,"rows":40}})"}));
  // stty reads the size once, so the resize has to reach the terminal before the next command
  // runs.
  std::this_thread::sleep_for(200ms);
  // The TERM line also marks the end of the output: it is printed after the size, so once it is
  // seen the size has arrived. The terminal's echo of the typed command holds "$TERM", not its
  // value, and cannot match too early.
  ASSERT_TRUE(conn_->SendData(*stream, "stty size; echo TERM=$TERM\n"));
  auto out =
      ReadUntil(*stream, [](const std::string& s) { return s.find("TERM=xterm-256color") != std::string::npos; });
  EXPECT_THAT(out, HasSubstr("40 120"));
  EXPECT_THAT(out, HasSubstr("TERM=xterm-256color"));
  ASSERT_TRUE(conn_->SendData(*stream, "exit\n"));
  // Output still on its way, such as the echo of "exit", may come before the close, so data frames
  // are skipped. The 10 seconds apply to each frame, not to the whole drain.
  auto frame = conn_->NextFrame(*stream, 10s);
  while (frame && frame->op == protocol::kOpData) frame = conn_->NextFrame(*stream, 10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->op, protocol::kOpClose);
}

TEST_F(DockerE2ETest, ConsoleOnTerminalAndPlainContainersWithALogTail) {
  // A plain container prints three lines and then echoes its input on
  // both outputs; a terminal container runs a shell.
  const std::string plain =
      Create(Name("plain"),
             R"({"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c",)"
             R"("echo one; echo two; echo three; while read l; do echo \"out $l\"; echo \"err $l\" >&2; done"]})");
  const std::string tty = Create(Name("tty"), R"({"image":"halvo-test/busybox:latest","cmd":["/bin/sh"],"tty":true})");
  Action(plain, "start");
  Action(tty, "start");
  std::this_thread::sleep_for(500ms);  // the three lines reach the log

  auto console = conn_->OpenStream("runtime.console", json::RawJson{fmt::format(R"({{{},"tail":2}})", Ref(plain))});
  ASSERT_TRUE(console);
  // Waits for the last of the three lines. They are replayed in order, so if "one" were part of
  // the tail it would already be in the text when its absence is checked.
  auto replay = ReadUntil(*console, [](const std::string& s) { return s.find("three") != std::string::npos; });
  EXPECT_THAT(replay, HasSubstr("two"));
  EXPECT_THAT(replay, ::testing::Not(HasSubstr("one")));
  ASSERT_TRUE(conn_->SendData(*console, "ping\n"));
  auto out = ReadUntil(*console, [](const std::string& s) {
    return s.find("out ping") != std::string::npos && s.find("err ping") != std::string::npos;
  });
  // The line ends in a bare newline because this container has no terminal, which would turn it
  // into a carriage return and newline.
  EXPECT_THAT(out, HasSubstr("out ping\n"));
  EXPECT_THAT(out, HasSubstr("err ping\n"));
  // No frame headers: nothing but text.
  EXPECT_EQ(out.find('\0'), std::string::npos);
  ASSERT_TRUE(conn_->CloseStream(*console));

  auto term = conn_->OpenStream("runtime.console", json::RawJson{fmt::format("{{{}}}", Ref(tty))});
  ASSERT_TRUE(term);
  // The terminal echoes the typed text, so the shell has to compute something: "sum=42" appears
  // only in the real output, never in the echo.
  ASSERT_TRUE(conn_->SendData(*term, "echo sum=$((40+2))\n"));
  EXPECT_THAT(ReadUntil(*term, [](const std::string& s) { return s.find("sum=42") != std::string::npos; }),
              HasSubstr("sum=42"));
  ASSERT_TRUE(conn_->CloseStream(*term));
  // Closing the console leaves the container running.
  EXPECT_EQ(State(tty), "running");
}

TEST_F(DockerE2ETest, LogsWithTailFollowAndTimestamps) {
  // Writes two lines to stdout, one to stderr and then a numbered tick every 0.2 seconds. After
  // the half second below, the log holds about six lines, enough for the five that are read.
  const std::string id = Create(
      Name("logs"), R"({"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c",)"
                    R"("echo a; echo b; echo c >&2; i=0; while true; do i=$((i+1)); echo tick$i; sleep 0.2; done"]})");
  Action(id, "start");
  std::this_thread::sleep_for(500ms);

  auto logs =
      conn_->OpenStream("runtime.logs", json::RawJson{fmt::format(R"({{{},"tail":100,"timestamps":true}})", Ref(id))});
  ASSERT_TRUE(logs);
  // The two outputs are logged apart, so "c" may come before or after
  // the first ticks; "a" and "b" keep their order.
  auto lines = LogLines(*logs, 5);
  // The stream does not follow, so it can end early; without this check a short log would show up
  // as confusing mismatches below.
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> out;
  // The stderr lines are joined, so comparing with "c" also shows that exactly one came, with the
  // right source.
  std::string err;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.timestamp.IsZero()) << l.line;
    if (l.source == "stderr") {
      err += l.line;
    } else {
      out.push_back(l.line);
    }
  }
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "a");
  EXPECT_EQ(out[1], "b");
  EXPECT_EQ(err, "c");

  // Follow: new lines keep coming after the tail.
  auto follow =
      conn_->OpenStream("runtime.logs", json::RawJson{fmt::format(R"({{{},"tail":1,"follow":true}})", Ref(id))});
  ASSERT_TRUE(follow);
  // The tail supplies only one old line, so at least three of the four have to arrive by
  // following, which takes well under a second at five ticks per second.
  auto more = LogLines(*follow, 4);
  ASSERT_EQ(more.size(), 4u);
  for (const auto& l : more) EXPECT_THAT(l.line, ::testing::StartsWith("tick"));
  // This stream did not ask for timestamps, so the field stays zero, in contrast to the first one.
  EXPECT_TRUE(more[0].timestamp.IsZero());
  // The tick number keeps rising, so equal lines would mean that the same output was sent again.
  EXPECT_NE(more[0].line, more[3].line);
  ASSERT_TRUE(conn_->CloseStream(*follow));
}

TEST_F(DockerE2ETest, FileRootsOfABindMountAndANamedVolume) {
  TempDir host;
  const std::string volume = Name("data");
  // The container is never started: its file roots have to come from its mounts alone.
  const std::string id = Create(
      Name("roots"), fmt::format(R"({{{},"binds":["{}:/data","{}:/vol"]}})", kSleeper, host.Path().string(), volume));
  ASSERT_FALSE(id.empty());
  auto roots = Call("fs.roots", fmt::format(R"({{"runtimes":[{{{}}}]}})", Ref(id)));
  ASSERT_TRUE(roots.is_object());
  // Keyed by label because the order of the roots is not part of the check. A missing "/data"
  // reads as an empty path and fails the comparison.
  std::map<std::string, std::string> by_label;
  for (const auto& r : roots.at("roots").as_array()) {
    by_label[std::string(r.at("label").as_string())] = std::string(r.at("path").as_string());
  }
  EXPECT_EQ(by_label["/data"], host.Path().string()) << boost::json::serialize(roots);
  // A bind mount is labelled with its path in the container alone; a named volume adds its name,
  // as in "/vol (<prefix>-data)".
  const std::string vlabel = "/vol (" + volume + ")";
  ASSERT_TRUE(by_label.contains(vlabel)) << boost::json::serialize(roots);
  // Where the Engine keeps volumes differs between hosts, so only the volume's name is looked for
  // in the path.
  EXPECT_THAT(by_label[vlabel], HasSubstr(volume));

  // Removing with purge takes the anonymous volumes along; the named one
  // stays until removed by name.
  Call("runtime.remove", fmt::format(R"({{{},"force":true,"purge":true}})", Ref(id)));
  // This is also the check that the named volume survived the purge: if it were gone, the removal
  // would answer with an error and Call would fail the test.
  Call("docker.resource.remove", fmt::format(R"({{"kind":"volumes","id":"{}"}})", volume));
}

TEST_F(DockerE2ETest, VolumesAndNetworks) {
  const std::string vol = Name("vol");
  const std::string net = Name("net");
  Call("docker.resource.create", fmt::format(R"({{"kind":"volumes","name":"{}","labels":{{"a":"b"}}}})", vol));
  Call("docker.resource.create", fmt::format(R"({{"kind":"networks","name":"{}","internal":true}})", net));

  auto vols = Call("docker.resource.list", R"({"kind":"volumes"})");
  bool found = false;
  for (const auto& v : vols.at("volumes").as_array()) {
    // The list covers the whole Engine, so other entries are skipped; found then makes sure that
    // the checks below ran at all.
    if (v.at("name").as_string() != vol) continue;
    found = true;
    EXPECT_EQ(v.at("driver").as_string(), "local");
    EXPECT_EQ(v.at("labels").at("a").as_string(), "b");
    EXPECT_FALSE(v.at("mountpoint").as_string().empty());
  }
  EXPECT_TRUE(found);
  auto nets = Call("docker.resource.list", R"({"kind":"networks"})");
  found = false;
  for (const auto& n : nets.at("networks").as_array()) {
    if (n.at("name").as_string() != net) continue;
    found = true;
    EXPECT_EQ(n.at("driver").as_string(), "bridge");
    EXPECT_TRUE(n.at("internal").as_bool());
    // Nothing was attached to the network, so the count has to be zero rather than left out.
    EXPECT_EQ(n.at("containers").as_int64(), 0);
  }
  EXPECT_TRUE(found);

  Call("docker.resource.remove", fmt::format(R"({{"kind":"volumes","id":"{}"}})", vol));
  Call("docker.resource.remove", fmt::format(R"({{"kind":"networks","id":"{}"}})", net));
  // Removing the volume a second time proves that the first removal took effect. The Engine's 404
  // is passed on as "internal" here, not as the "not_found" that runtime calls give.
  auto err = CallError("docker.resource.remove", fmt::format(R"({{"kind":"volumes","id":"{}"}})", vol));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "internal");
  EXPECT_THAT(err->message, ::testing::StartsWith("docker api 404: "));

  // The payload is not read: one that no params record would take is fine.
  auto usage = Call("docker.diskusage", R"({"kind":5})");
  ASSERT_TRUE(usage.is_object());
  // RequireDockerEngine has made sure that the test image is present, so the size cannot be zero.
  // The other two sizes depend on the host, so only their presence is checked.
  EXPECT_GT(usage.at("imagesSize").as_int64(), 0);
  EXPECT_TRUE(usage.as_object().contains("containersSize"));
  EXPECT_TRUE(usage.as_object().contains("volumesSize"));
}

// Pruning takes every unused resource of its kind on the whole Engine,
// including what other tests have just made and not yet put to use; ctest
// runs this suite alone (see tests/CMakeLists.txt).
using DockerPruneTest = DockerE2ETest;

TEST_F(DockerPruneTest, EveryUnusedResourceOfTheKindGoes) {
  // A named volume on purpose: recent Engines prune only anonymous ones unless told otherwise, and
  // this one has to go as well.
  const std::string vol = Name("unused");
  Call("docker.resource.create", fmt::format(R"({{"kind":"volumes","name":"{}"}})", vol));
  // Without this look beforehand, the volume's absence at the end could also mean that it was
  // never made.
  const auto before = Call("docker.resource.list", R"({"kind":"volumes"})");
  ASSERT_THAT(boost::json::serialize(before), HasSubstr(vol));

  for (const char* kind : {"volumes", "networks", "images"}) {
    auto r = Call("docker.resource.prune", fmt::format(R"({{"kind":"{}"}})", kind));
    ASSERT_TRUE(r.is_object()) << kind;
    // Our own volume guarantees at least one deletion for that kind. There may be no unused
    // networks or images, so zero is fine for them.
    EXPECT_GE(r.at("deleted").as_int64(), std::string_view(kind) == "volumes" ? 1 : 0) << kind;
    EXPECT_GE(r.at("reclaimedBytes").as_int64(), 0) << kind;
  }
  const auto after = Call("docker.resource.list", R"({"kind":"volumes"})");
  EXPECT_THAT(boost::json::serialize(after), ::testing::Not(HasSubstr(vol)));
}

TEST_F(DockerE2ETest, ImagesPulledFromTheLocalRegistry) {
  RequireTestRegistry();
  // As in SetUp, the fatal failure ends only the helper, so the test has to return by itself.
  if (HasFatalFailure()) return;
  // A tag of our own, so that removing it touches nobody else.
  const std::string image = "127.0.0.1:5000/halvo-test/busybox:latest";
  // A pull moves image data and gets twice the usual timeout.
  Call("docker.resource.create", fmt::format(R"({{"kind":"images","image":"{}"}})", image), 120s);
  auto images = Call("docker.resource.list", R"({"kind":"images"})");
  bool found = false;
  for (const auto& i : images.at("images").as_array()) {
    // One image can carry several tags, so all of them are compared, and a match once found is
    // kept through the remaining images.
    for (const auto& t : i.at("repoTags").as_array()) found = found || t.as_string() == image;
    EXPECT_TRUE(i.at("repoTags").is_array());
  }
  EXPECT_TRUE(found) << boost::json::serialize(images);
  Call("docker.resource.remove", fmt::format(R"({{"kind":"images","id":"{}"}})", image));

  auto err = CallError("docker.resource.create", R"({"kind":"images","image":"127.0.0.1:5000/halvo-test/nothing:1"})");
  ASSERT_TRUE(err);
  // The Engine refuses an unknown manifest before any progress comes.
  EXPECT_THAT(err->message, HasSubstr("127.0.0.1:5000/halvo-test/nothing:1"));
}

// Requests that are refused for their parameters alone. A removal without an id is told about the
// id even though its kind is wrong too, so the id is checked first; "Images" shows that kinds are
// case-sensitive.
TEST_F(DockerE2ETest, ResourceRequestRefusals) {
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  } cases[] = {
      {"docker.resource.list", R"({"kind":"containers"})",
       R"(unknown docker resource kind "containers" (want images, volumes or networks))"},
      {"docker.resource.create", R"({"kind":"containers"})",
       R"(unknown docker resource kind "containers" (want images, volumes or networks))"},
      {"docker.resource.remove", R"({"kind":"containers"})", "id is required"},
      {"docker.resource.create", R"({"kind":"images"})", "image reference is required"},
      {"docker.resource.create", R"({"kind":"volumes"})", "volume name is required"},
      {"docker.resource.create", R"({"kind":"networks"})", "network name is required"},
      {"docker.resource.prune", R"({"kind":"Images"})",
       R"(unknown docker resource kind "Images" (want images, volumes or networks))"},
  };
  for (const auto& c : cases) {
    auto err = CallError(c.method, c.params);
    ASSERT_TRUE(err) << c.method << " " << c.params;
    EXPECT_EQ(err->code, "invalid") << c.method << " " << c.params;
    // Compares the whole text, unlike the tests that look only for a part, because these messages
    // contain nothing that varies between hosts or runs.
    EXPECT_EQ(err->message, c.message) << c.method << " " << c.params;
  }
}

}  // namespace
}  // namespace halvo::e2e
