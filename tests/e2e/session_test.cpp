// The real agent executable against the test control plane: greeting,
// heartbeats, keepalive, reconnects and how inbound messages are handled;
// and the run loop in process where waiting out real timings would be slow.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
#include "runtime/registry.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::int64_t kSecondNs = 1'000'000'000;

std::vector<std::string> KeysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<ControlPlane> StartPlane(controlplane::Options opts = {}) {
    auto plane = ControlPlane::Start(std::move(opts));
    EXPECT_TRUE(plane) << plane.error().Message();
    return plane ? std::move(*plane) : nullptr;
  }

  std::optional<AgentProcess> StartAgent(const std::string& url, const std::vector<std::string>& extra = {}) {
    auto agent = AgentProcess::Start(dir_.Path(), url, extra);
    EXPECT_TRUE(agent) << agent.error().Message();
    if (!agent) return std::nullopt;
    return std::move(*agent);
  }

  // The "err" of the next "control-plane connection lost" record.
  static std::string LostErr(AgentProcess& agent, Duration timeout, std::int64_t* retry_in = nullptr) {
    auto rec = agent.WaitLog("control-plane connection lost", timeout);
    EXPECT_TRUE(rec) << rec.error().Message();
    if (!rec) return "";
    EXPECT_EQ(Str(*rec, "level"), "WARN");
    if (retry_in != nullptr) *retry_in = Int(*rec, "retry_in").value_or(-1);
    return Str(*rec, "err");
  }

  TempDir dir_;
};

TEST_F(SessionTest, HelloIntroducesTheAgentAndTheFirstHeartbeatFollowsTheWelcome) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL() + "/", {"HALVO_AGENT_HEARTBEAT_INTERVAL=30s"});
  ASSERT_TRUE(agent);

  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << agent->Dump();
  const auto& req = (*conn)->Request();
  EXPECT_EQ(req.target, "/api/v1/agents/ws") << "a trailing slash of the server URL is dropped";
  EXPECT_EQ(req.authorization, "Bearer test-token");
  EXPECT_EQ(req.host, fmt::format("127.0.0.1:{}", plane->Port()));

  // The hello as it was written, not as our decoder forgives it.
  const auto& hello_env = (*conn)->HelloEnvelope();
  EXPECT_EQ(hello_env.v, 1);
  EXPECT_EQ(hello_env.id, "");
  auto hello = boost::json::parse(hello_env.payload.text).as_object();
  EXPECT_THAT(KeysOf(hello), ElementsAre("info", "providers", "features"));
  EXPECT_TRUE(hello["providers"].is_array()) << "no providers is [] rather than null";
  // Without a local policy: file confinement and the terminal session methods.
  EXPECT_EQ(boost::json::serialize(hello["features"]), R"(["fs.confine","terminal.sessions"])");
  EXPECT_THAT(KeysOf(hello["info"].as_object()),
              ElementsAre("hostname", "os", "osVersion", "kernelVersion", "architecture", "agentVersion", "cpuCores",
                          "memoryTotal", "swapTotal", "diskTotal"));
  const auto& info = (*conn)->Hello().info;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.hostname, host);
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.agent_version.empty());
  EXPECT_GT(info.cpu_cores, 0);
  EXPECT_GT(info.memory_total, 0u);

  // The configured interval is 30 s, so a heartbeat within a few seconds
  // can only be the one sent on welcome.
  auto beat = (*conn)->Next(5s);
  ASSERT_TRUE(beat) << beat.error().Message();
  EXPECT_EQ(beat->type, protocol::kTypeHeartbeat);
  EXPECT_EQ(beat->v, 1);
  auto payload = boost::json::parse(beat->payload.text).as_object();
  EXPECT_THAT(KeysOf(payload), ElementsAre("metrics", "runtimes", "providers"));
  // One count per registered provider; how many runtimes each has depends
  // on the host (its Docker containers, its units).
  for (const auto& count : payload["runtimes"].as_array()) {
    EXPECT_THAT(KeysOf(count.as_object()), ElementsAre("type", "states")) << count;
  }

  auto connected = agent->WaitLog("connected to control plane", 5s);
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_EQ(Str(*connected, "level"), "INFO");
  EXPECT_EQ(Str(*connected, "server_id"), "test-control-plane");
  EXPECT_EQ(Int(*connected, "heartbeat"), 30 * kSecondNs);
}

TEST_F(SessionTest, WrongTokenIsRefusedAndTheAgentRetries) {
  auto plane = StartPlane({.token = "another-token"});
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);

  std::int64_t retry_in = 0;
  const std::string err = LostErr(*agent, 10s, &retry_in);
  EXPECT_THAT(err, StartsWith("agent: dial: "));
  EXPECT_THAT(err, HasSubstr("401"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("test-token"))) << "the token must not reach the log";
  // The first delay, 1 s, spread by up to a fifth either way.
  EXPECT_GE(retry_in, 8 * kSecondNs / 10);
  EXPECT_LE(retry_in, 12 * kSecondNs / 10);

  ASSERT_TRUE(plane->WaitRejected(2, 5s)) << agent->Dump();
  const auto tries = plane->Handshakes();
  EXPECT_EQ(tries[0].authorization, "Bearer test-token");
  EXPECT_FALSE(tries[0].accepted);
  // The wait logged, give or take the time to dial.
  EXPECT_GE(Seconds(tries[1].at - tries[0].at), static_cast<double>(retry_in) / kSecondNs - 0.1);
  EXPECT_EQ(plane->Connections(), 0u);
}

TEST_F(SessionTest, WelcomeSetsTheHeartbeatAndKeepaliveInterval) {
  struct Case {
    const char* name;
    std::int64_t heartbeat_seconds;
    const char* configured;
    std::int64_t want_interval_ns;
    Duration observe;  // how long to watch the connection
    std::size_t want_beats;
    std::size_t want_pings;
  };
  const Case cases[] = {
      // Zero asks for the configured interval.
      {"zero", 0, "1s", 1 * kSecondNs, 3500ms, 4, 3},
      {"five seconds", 5, "30s", 5 * kSecondNs, 6800ms, 2, 1},
      // The welcome wins over a shorter configured interval.
      {"a minute", 60, "1s", 60 * kSecondNs, 2500ms, 1, 0},
  };
  // A heartbeat goes out once collected, and collecting asks every provider
  // of the host; the Compose provider alone runs "docker compose version"
  // twice a beat, which a loaded machine stretches past a second. That time
  // belongs to the host's tools, not to the schedule watched here: the
  // agent gets a search path without them, so that its collection reads
  // only what is at hand and a heartbeat's delay is the schedule's own.
  const auto no_tools = dir_.Path() / "no-tools";
  std::filesystem::create_directories(no_tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plane = StartPlane({.heartbeat_seconds = c.heartbeat_seconds});
    ASSERT_TRUE(plane);
    auto agent = StartAgent(
        plane->URL(), {fmt::format("HALVO_AGENT_HEARTBEAT_INTERVAL={}", c.configured), "PATH=" + no_tools.string()});
    ASSERT_TRUE(agent);
    auto conn = plane->NextAgent(10s);
    ASSERT_TRUE(conn) << conn.error().Message();
    const auto start = Clock::now();
    auto connected = agent->WaitLog("connected to control plane", 5s);
    ASSERT_TRUE(connected) << connected.error().Message();
    EXPECT_EQ(Int(*connected, "heartbeat"), c.want_interval_ns);

    std::this_thread::sleep_for(c.observe - (Clock::now() - start));
    const auto beats = (*conn)->HeartbeatTimes();
    const auto pings = (*conn)->PingTimes();
    // Never more than the interval allows. A heartbeat is sent after its
    // collection, so the last one may not have arrived yet: at least the
    // first one and, where the interval fits twice, a second.
    EXPECT_LE(beats.size(), c.want_beats);
    EXPECT_GE(beats.size(), std::min<std::size_t>(c.want_beats, 2));
    EXPECT_LE(pings.size(), c.want_pings);
    EXPECT_GE(pings.size(), std::min<std::size_t>(c.want_pings, 1));
    // Both keep to a schedule counted from the welcome: the k-th ping at k
    // intervals, the k-th heartbeat after it once collected.
    const double interval = static_cast<double>(c.want_interval_ns) / kSecondNs;
    const auto late = [&](Clock::time_point at, std::size_t k) { return Seconds(at - start) - interval * k; };
    for (std::size_t k = 1; k < beats.size(); ++k) {
      EXPECT_GT(late(beats[k], k), -0.5) << "heartbeat " << k;
      EXPECT_LT(late(beats[k], k), 1.5) << "heartbeat " << k;
    }
    for (std::size_t k = 1; k <= pings.size(); ++k) {
      EXPECT_GT(late(pings[k - 1], k), -0.5) << "ping " << k;
      EXPECT_LT(late(pings[k - 1], k), 1.0) << "ping " << k;
    }
    EXPECT_FALSE((*conn)->Closed()) << "pings are answered, so the session stays";
  }
}

// The agent's run loop in this process with short timings, so that the
// welcome wait and the growing reconnect delays pass in a second instead of
// a minute. The schedule with the default timings is a unit test of its own.
TEST(AgentRunLoopTest, ControlPlaneThatNeverWelcomesIsLeftAndRetriedWithBackoff) {
  auto plane = ControlPlane::Start({.welcome = false});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto lines = std::make_shared<agent::testing::LogLines>();
  auto out = std::make_shared<std::ostream>(lines.get());
  auto log = logger::New("info", "json", out.get());
  ASSERT_TRUE(log) << log.error().Message();
  config::Agent cfg;
  cfg.server_url = (*plane)->URL();
  cfg.token = std::string(kToken);
  // The bare schedule, without its random spread, to watch it exactly.
  const agent::Timings timings{
      .welcome = 300ms, .first_retry = 200ms, .max_retry = 500ms, .retry_jitter = 0, .teardown = 2s};
  auto registry = runtime::NewRegistry();
  auto agent = agent::Agent::New(*log, cfg, rpc::RpcRegistry{},
                                 agent::NewHostCollector(host::HostStats::Default(), registry, "test"), timings);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([agent, ctx = ctx] { (void)agent->Run(ctx); });

  // Each connection is left after the welcome wait; the waits between them
  // are 200, 400, then 500 ms (capped).
  std::shared_ptr<AgentConn> previous;
  for (double want_wait : {0.0, 0.2, 0.4, 0.5}) {
    auto conn = (*plane)->NextAgent(5s);
    ASSERT_TRUE(conn) << conn.error().Message();
    const auto arrived = (*conn)->Request().at;
    if (previous) {
      EXPECT_NEAR(Seconds(arrived - *previous->ClosedAt()), want_wait, 0.09) << "wait " << want_wait;
    }
    ASSERT_TRUE((*conn)->WaitClosed(2s));
    EXPECT_NEAR(Seconds(*(*conn)->ClosedAt() - arrived), 0.3, 0.15);
    previous = *conn;
  }
  cancel();
  run.join();

  // The log says why, and when the next try comes.
  std::vector<std::string> lost;
  std::istringstream text(lines->Text());
  for (std::string line; std::getline(text, line);) {
    auto rec = boost::json::parse(line).as_object();
    if (Str(rec, "msg") != "control-plane connection lost") continue;
    EXPECT_THAT(Str(rec, "err"), StartsWith("agent: waiting for welcome: "));
    lost.push_back(std::to_string(Int(rec, "retry_in").value_or(-1) / 1'000'000));
  }
  // The fourth may or may not have been logged before the stop.
  ASSERT_GE(lost.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lost.begin(), lost.begin() + 3), ElementsAre("200", "400", "500"));
  EXPECT_THAT(lines->Text(), HasSubstr(R"("msg":"agent stopping")"));
}

TEST_F(SessionTest, RequestBeforeWelcomeEndsTheSession) {
  auto plane = StartPlane({.welcome = false});
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  ASSERT_TRUE((*conn)->SendText(R"({"type":"req","id":"r1","method":"ping"})"));
  EXPECT_TRUE((*conn)->WaitClosed(5s));
  EXPECT_EQ(LostErr(*agent, 5s), "agent: expected welcome, got req");

  // The next session is welcomed normally.
  auto again = plane->NextAgent(5s);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE((*again)->SendWelcome(0));
  auto pong = (*again)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_FALSE(pong->error);
}

TEST_F(SessionTest, MalformedMessageEndsTheSessionAndTheAgentReconnects) {
  const char* inputs[] = {
      "{not json",
      "[1,2,3]",
      R"({"type":7})",
      // Bad base64 makes the whole envelope undecodable.
      R"({"type":"stream","id":"s1","op":"data","data":"***"})",
  };
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    // A fresh agent each time keeps the reconnect wait at its first step.
    auto agent = StartAgent(plane->URL());
    ASSERT_TRUE(agent);
    auto conn = plane->NextAgent(10s);
    ASSERT_TRUE(conn) << conn.error().Message() << "\n" << agent->Dump();
    ASSERT_TRUE((*conn)->SendText(input));
    EXPECT_TRUE((*conn)->WaitClosed(5s));
    EXPECT_THAT(LostErr(*agent, 5s), StartsWith("agent: malformed frame: "));
    auto again = plane->NextAgent(5s);
    ASSERT_TRUE(again) << again.error().Message();
  }
}

TEST_F(SessionTest, UnexpectedMessageTypesAreLoggedAndIgnored) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  for (const char* type : {"resp", "welcome", "hello", "heartbeat", "bogus"}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"v":1,"type":"{}","id":"x1","payload":{{}}}})", type)));
    auto rec = agent->WaitLog("unexpected message from control plane", 5s);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(Str(*rec, "level"), "WARN");
    EXPECT_EQ(Str(*rec, "type"), type);
  }
  auto pong = (*conn)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_FALSE(pong->error);
  EXPECT_FALSE((*conn)->Closed());
}

TEST_F(SessionTest, RequestsAndStreamFramesAreAnswered) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  // Frames for streams that were never opened are dropped without a reply.
  for (const char* op : {"data", "ctrl", "close"}) {
    ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"stream","id":"ghost","op":"{}","data":"YWJj"}})", op)));
  }

  struct Case {
    const char* name;
    std::string message;
    bool binary;
    const char* reply_id;
    const char* want_type;
    // One of: the reply without "v", "type" and "id" as JSON text; the keys
    // of a payload whose values vary; an error code (and message prefix).
    const char* want_rest = nullptr;
    const char* want_payload_keys = nullptr;
    const char* want_code = nullptr;
    const char* want_message_prefix = "";
  };
  const Case cases[] = {
      {"ping", R"({"type":"req","id":"p1","method":"ping"})", false, "p1", "resp", nullptr, R"(["pong"])"},
      {"any version, any key case", R"({"v":7,"type":"req","id":"p2","Method":"ping"})", false, "p2", "resp", nullptr,
       R"(["pong"])"},
      {"binary message", R"({"type":"req","id":"p3","method":"ping"})", true, "p3", "resp", nullptr, R"(["pong"])"},
      {"unknown method", R"({"type":"req","id":"r1","method":"no.such"})", false, "r1", "resp",
       R"({"error":{"code":"not_supported","message":"unknown method \"no.such\""}})"},
      // What is listed depends on the host (its Docker containers): the
      // answer's shape is what these show.
      {"params without payload", R"({"type":"req","id":"l1","method":"runtime.list"})", false, "l1", "resp", nullptr,
       R"(["runtimes"])"},
      {"params null", R"({"type":"req","id":"l2","method":"runtime.list","payload":null})", false, "l2", "resp",
       nullptr, R"(["runtimes"])"},
      {"unknown runtime type", R"({"type":"req","id":"g1","method":"runtime.get","payload":{"type":"nope","id":"x"}})",
       false, "g1", "resp", nullptr, nullptr, "not_found"},
      {"undecodable params", R"({"type":"req","id":"g2","method":"runtime.get","payload":[1,2]})", false, "g2", "resp",
       nullptr, nullptr, "invalid", "protocol: decode payload: "},
      {"unknown stream method", R"({"type":"stream","id":"s1","op":"open","method":"no.such"})", false, "s1", "stream",
       R"({"op":"close","error":{"code":"not_supported","message":"unknown stream method \"no.such\""}})"},
      {"stream whose handler fails",
       R"({"type":"stream","id":"s2","op":"open","method":"runtime.logs","payload":{"type":"nope","id":"x"}})", false,
       "s2", "stream", nullptr, nullptr, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*conn)->SendText(c.message, c.binary));
    auto reply = (*conn)->NextWhere(
        [&](const protocol::Envelope& e) { return e.type.str() == c.want_type && e.id == c.reply_id; }, 5s);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->v, 1);
    const auto text = protocol::EncodeEnvelope(*reply);
    const auto parsed = boost::json::parse(text);
    boost::json::object rest;
    for (const auto& kv : parsed.as_object()) {
      if (kv.key() != "v" && kv.key() != "type" && kv.key() != "id") rest.emplace(kv.key(), kv.value());
    }
    if (c.want_rest != nullptr) {
      EXPECT_EQ(boost::json::serialize(rest), c.want_rest);
    } else if (c.want_payload_keys != nullptr) {
      ASSERT_TRUE(rest.contains("payload")) << text;
      EXPECT_EQ(boost::json::serialize(boost::json::value_from(KeysOf(rest["payload"].as_object()))),
                c.want_payload_keys);
      EXPECT_EQ(rest.size(), 1u) << text;
    } else {
      ASSERT_TRUE(reply->error) << text;
      EXPECT_EQ(reply->error->code, c.want_code);
      EXPECT_THAT(reply->error->message, StartsWith(c.want_message_prefix));
      if (c.want_type == std::string_view("stream")) {
        EXPECT_EQ(reply->op, protocol::kOpClose);
      }
    }
  }

  // Nothing came back for the ghost stream, and the session goes on.
  auto ghost = (*conn)->NextFrame("ghost", 200ms);
  EXPECT_FALSE(ghost) << protocol::EncodeEnvelope(*ghost);
  EXPECT_FALSE((*conn)->Closed());
}

TEST_F(SessionTest, ReusedStreamIdEndsTheOlderUploadWithItsTemporaryFile) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto dir = dir_.Path() / "uploads";
  std::filesystem::create_directories(dir);
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };

  const auto open = [&](const char* name) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.id = "up";
    env.op = protocol::kOpOpen;
    env.method = "fs.upload";
    env.payload = json::RawJson{fmt::format(R"({{"path":"{}"}})", (dir / name).string())};
    return (*conn)->Send(env);
  };
  ASSERT_TRUE(open("older.txt"));
  ASSERT_TRUE((*conn)->SendData("up", "older content"));
  ASSERT_TRUE(Eventually([&] { return entries().size() == 1; })) << "the older upload has its temporary file";

  ASSERT_TRUE(open("newer.txt"));
  auto older = (*conn)->NextFrame("up", 5s);
  ASSERT_TRUE(older) << "the older upload was not ended: " << older.error().Message();
  EXPECT_EQ(older->op, protocol::kOpClose);
  EXPECT_FALSE(older->error);

  ASSERT_TRUE((*conn)->SendData("up", "newer content"));
  ASSERT_TRUE((*conn)->SendCtrl("up", json::RawJson{R"({"eof":true})"}));
  auto newer = (*conn)->NextFrame("up", 5s);
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_EQ(newer->op, protocol::kOpClose);
  EXPECT_FALSE(newer->error);
  EXPECT_THAT(entries(), ElementsAre("newer.txt"));
  EXPECT_EQ(ReadFile(dir / "newer.txt"), "newer content");
}

TEST_F(SessionTest, PeerThatSendsRequestsButTakesNoRepliesIsReadNoFurtherUntilItReads) {
  // The control plane stops reading and keeps asking, with long ids: the
  // answers (ping is answered on the reader) fill the send queue and a
  // bounded list past it; then the agent reads no more, and the requests
  // wait in the socket instead of in the agent. Once the control plane
  // reads again, every request is answered, once, and the session goes on.
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->PauseReading();
  const std::string long_id(64 * 1024, 'i');
  constexpr int kRequests = 1500;  // 96 MiB of ids
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"req","id":"{}{}","method":"ping"}})", long_id, i)));
  }
  std::this_thread::sleep_for(3s);  // the pause being shown: shorter than the write deadline
  (*conn)->ResumeReading();
  std::vector<bool> answered(kRequests);
  for (int n = 0; n < kRequests; ++n) {
    auto resp = (*conn)->NextWhere([](const protocol::Envelope& e) { return e.type == protocol::kTypeResp; }, 30s);
    ASSERT_TRUE(resp) << "after " << n << " answers: " << resp.error().Message();
    ASSERT_FALSE(resp->error) << resp->error->message;
    const int i = std::stoi(resp->id.substr(long_id.size()));
    ASSERT_FALSE(answered[i]) << "answered twice: " << i;
    answered[i] = true;
  }
  EXPECT_FALSE((*conn)->Closed());
  auto pong = (*conn)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
}

TEST_F(SessionTest, PeerThatStopsAnsweringPingsIsLeft) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL(), {"HALVO_AGENT_HEARTBEAT_INTERVAL=1s"});
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Next(5s));  // the first heartbeat: the session runs

  const auto stopped = Clock::now();
  (*conn)->StopReading();
  auto rec = agent->WaitLog("control plane did not answer keepalive", 15s);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(Str(*rec, "level"), "WARN");
  // A ping goes out within a second and its answer is awaited for two: about
  // 3 s, later on a busy machine, and far below the minute after which the
  // socket's own timeout would end a dead path.
  EXPECT_LE(Seconds(Clock::now() - stopped), 10.0);
  EXPECT_TRUE((*conn)->WaitClosed(3s));
  EXPECT_FALSE(LostErr(*agent, 3s).empty());

  // The first redial waits about a second.
  auto again = plane->NextAgent(10s);
  ASSERT_TRUE(again) << again.error().Message();
}

TEST_F(SessionTest, MessageOverTheSizeLimitEndsTheSession) {
  auto plane = StartPlane();
  ASSERT_TRUE(plane);
  auto agent = StartAgent(plane->URL());
  ASSERT_TRUE(agent);
  auto conn = plane->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  // A request padded to exactly the limit of 32 MiB still goes through.
  constexpr std::size_t kLimit = 32 * 1024 * 1024;
  const std::string head = R"({"type":"req","id":"big","method":"ping","payload":{"pad":")";
  const std::string tail = R"("}})";
  std::string message = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(message.size(), kLimit);
  ASSERT_TRUE((*conn)->SendText(message));
  auto resp = (*conn)->NextWhere([](const protocol::Envelope& e) { return e.id == "big"; }, 15s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_FALSE(resp->error);

  // One byte more is refused.
  message.insert(head.size(), "x");
  ASSERT_TRUE((*conn)->SendText(std::move(message)));
  EXPECT_TRUE((*conn)->WaitClosed(15s));
  EXPECT_THAT(LostErr(*agent, 5s), StartsWith("read: "));
  auto again = plane->NextAgent(5s);
  ASSERT_TRUE(again) << again.error().Message();
}

TEST_F(SessionTest, TerminationStopsTheAgentPromptly) {
  struct Case {
    const char* name;
    bool connected;  // else: waiting to retry
  };
  for (const Case c : {Case{"while waiting to retry", false}, Case{"while connected", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ControlPlane> plane;
    std::shared_ptr<AgentConn> conn;
    std::optional<AgentProcess> agent;
    if (c.connected) {
      plane = StartPlane();
      ASSERT_TRUE(plane);
      auto started = StartAgent(plane->URL());
      ASSERT_TRUE(started);
      agent.emplace(std::move(*started));
      auto next = plane->NextAgent(10s);
      ASSERT_TRUE(next) << next.error().Message();
      conn = *next;
      ASSERT_TRUE(agent->WaitLog("connected to control plane", 5s));
    } else {
      // Nothing listens on port 1: every dial fails at once. After the
      // second failure the agent waits 2 s.
      auto started = StartAgent("ws://127.0.0.1:1");
      ASSERT_TRUE(started);
      agent.emplace(std::move(*started));
      LostErr(*agent, 5s);
      std::int64_t retry_in = 0;
      LostErr(*agent, 5s, &retry_in);
      ASSERT_GE(retry_in, 16 * kSecondNs / 10);
      ASSERT_LE(retry_in, 24 * kSecondNs / 10);
    }
    const auto signalled = Clock::now();
    auto status = agent->Stop(SIGTERM, 5s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->String(), "exit 0");
    EXPECT_LT(Seconds(Clock::now() - signalled), 1.5);
    auto stopping = agent->WaitLog("agent stopping", 0s);
    ASSERT_TRUE(stopping) << stopping.error().Message();
    EXPECT_EQ(Str(*stopping, "level"), "INFO");
    EXPECT_FALSE(agent->WaitLog("control-plane connection lost", 0s))
        << "an end caused by the stop is not reported as a lost connection";
    if (conn) {
      EXPECT_TRUE(conn->WaitClosed(2s));
    }
  }
}

}  // namespace
}  // namespace halvo::e2e
