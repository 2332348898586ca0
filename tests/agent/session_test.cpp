#include "agent/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/fake_connection.h"
#include "agent/log_lines.h"
#include "rpc/reply_budget.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace halvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using ::testing::HasSubstr;
using testing::LogLines;
using testing::Peer;
using ::testing::StartsWith;
using testsupport::Eventually;
using testsupport::ManualClock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PingDeadlineTest, IsTwiceTheIntervalWithinOneAndTwentySeconds) {
  struct Case {
    Duration interval;
    Duration want;
  };
  const Case cases[] = {
      {1s, 2s}, {5s, 10s}, {10s, 20s}, {11s, 20s}, {30s, 20s}, {60s, 20s}, {400ms, 1s}, {500ms, 1s}, {700ms, 1400ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PingDeadline(c.interval), c.want) << FormatDuration(c.interval);
  }
}

TEST(HeartbeatIntervalTest, WelcomeValueWithinOneSecondAndADayElseTheConfiguredOne) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t heartbeat_seconds;
    Duration configured;
    Duration want;
  };
  const Case cases[] = {
      {0, 30s, 30s},
      {-5, 30s, 30s},
      {std::numeric_limits<std::int64_t>::min(), 30s, 30s},
      {1, 30s, 1s},
      {5, 30s, 5s},
      {60, 1s, 60s},
      {86400, 30s, 24h},
      {86401, 30s, 24h},
      // Seconds that overflow a nanosecond count.
      {10'000'000'000, 30s, 24h},
      {kMax, 30s, 24h},
      // The configured value is kept within the same range.
      {0, 500ms, 500ms},
      {0, 1000h, 24h},
      {0, 0s, 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeartbeatInterval(c.heartbeat_seconds, c.configured), c.want)
        << c.heartbeat_seconds << " / " << FormatDuration(c.configured);
  }
}

// The hello and heartbeat content, with a switch that holds heartbeat
// collections the way a slow provider would.
class FakeCollector final : public Collector {
 public:
  protocol::Hello CollectHello(const Context&) override {
    protocol::Hello hello;
    hello.features = {"fs.confine"};
    return hello;
  }

  protocol::Heartbeat CollectHeartbeat(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++calls_;
    max_running_ = std::max(max_running_, ++running_);
    WaitUntil(ctx, cv_, lock, [&] { return !hold_; });
    --running_;
    return {};
  }

  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  int calls_ = 0;
  int running_ = 0;
  int max_running_ = 0;
};

// A gate that the "block" call and stream handlers wait at.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;

  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    WaitUntil(ctx, cv, lock, [&] { return open; });
  }
};

// What the "sink" stream handler took from its inbound queue.
struct Sink {
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  std::atomic<bool> reading{true};
  Duration per_frame{};

  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Streams whose handler parks them: each step sends "step N" and parks
// again until the stream ends. The test wakes them through `streams`.
struct Parked {
  std::mutex mu;
  std::vector<std::weak_ptr<rpc::AgentStream>> streams;  // guarded by mu
  std::atomic<int> held_steps{0};                        // steps alive, parked or running

  struct Step {
    Parked* parked;
    rpc::AgentStream* stream;
    int n;
    Step(Parked* p, rpc::AgentStream* s, int n) : parked(p), stream(s), n(n) { ++parked->held_steps; }
    Step(const Step& o) : Step(o.parked, o.stream, o.n) {}
    ~Step() { --parked->held_steps; }
    std::optional<protocol::Error> operator()() const {
      if (stream->Ctx().Done()) return std::nullopt;
      if (!stream->Send(fmt::format("step {}", n))) return std::nullopt;
      stream->Park(Step(parked, stream, n + 1));
      return std::nullopt;
    }
  };

  void WakeAll() {
    std::lock_guard lock(mu);
    for (auto& weak : streams) {
      if (auto s = weak.lock()) s->Wake();
    }
  }
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    methods_->Call("ping", [](const Context&, const json::RawJson&) {
      return rpc::Reply::Raw(json::RawJson{R"({"pong":true})"});
    });
    // Answered on the reader, as calls that never wait are.
    methods_->Call(
        "clock", [](const Context&, const json::RawJson&) { return rpc::Reply::Raw(json::RawJson{R"({"now":1})"}); },
        rpc::Runs::kInline);
    methods_->Call("block", [this](const Context& ctx, const json::RawJson&) {
      gate_.Wait(ctx);
      return rpc::Reply::None();
    });
    methods_->Stream(
        "sink",
        [this](const Context& ctx, const json::RawJson&, rpc::AgentStream& s) -> std::optional<protocol::Error> {
          while (!ctx.Done()) {
            if (!sink_.reading) {
              ctx.SleepFor(1h);
              break;
            }
            auto frame = s.in.Pop(ctx);
            if (!frame) break;
            {
              std::lock_guard lock(sink_.mu);
              sink_.got.push_back(frame->data.data);
            }
            if (sink_.per_frame.count() > 0) std::this_thread::sleep_for(sink_.per_frame);
          }
          return std::nullopt;
        });
    // Parks at once; "park-woken" wakes itself first, as a source that has
    // data by the time the handler returns would.
    for (bool self_wake : {false, true}) {
      methods_->Stream(self_wake ? "park-woken" : "park",
                       [this, self_wake](const Context&, const json::RawJson&,
                                         rpc::AgentStream& s) -> std::optional<protocol::Error> {
                         if (!s.CanPark()) return protocol::Error{"internal", "cannot park"};
                         {
                           std::lock_guard lock(parked_.mu);
                           parked_.streams.push_back(s.weak_from_this());
                         }
                         if (self_wake) s.Wake();
                         s.Park(Parked::Step(&parked_, &s, 0));
                         return std::nullopt;
                       });
    }
    // A source that never runs dry once woken: each step sends one frame
    // and yields.
    methods_->Stream(
        "endless", [this](const Context&, const json::RawJson&, rpc::AgentStream& s) -> std::optional<protocol::Error> {
          if (!s.CanPark()) return protocol::Error{"internal", "cannot park"};
          struct Step {
            rpc::AgentStream* stream;
            int n;
            std::optional<protocol::Error> operator()() const {
              if (stream->Ctx().Done()) return std::nullopt;
              if (!stream->Send(fmt::format("endless {}", n))) return std::nullopt;
              stream->Yield(Step{stream, n + 1});
              return std::nullopt;
            }
          };
          {
            std::lock_guard lock(parked_.mu);
            parked_.streams.push_back(s.weak_from_this());
          }
          s.Park(Step{&s, 0});
          return std::nullopt;
        });
    // A handler stuck where cancellation does not reach it.
    methods_->Stream("stuck",
                     [this](const Context&, const json::RawJson&, rpc::AgentStream&) -> std::optional<protocol::Error> {
                       stuck_.Wait(Context::Background());
                       return std::nullopt;
                     });
  }

  ~SessionTest() override {
    stuck_.Open();
    Stop();
  }

  // Starts a session on a fake connection and takes its hello.
  void Start(Duration configured = 1h, Timings timings = {}, Limits limits = {}) {
    {
      std::lock_guard lock(ended_mu_);
      ended_.reset();
    }
    timings.teardown = 2s;
    auto log = logger::New("info", "json", &log_out_);
    ASSERT_TRUE(log) << log.error().Message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    session_ = std::make_shared<Session>(SessionDeps{.log = *log,
                                                     .methods = methods_,
                                                     .collector = collector_,
                                                     .task_limit = task_limit_,
                                                     .heartbeat_interval = configured,
                                                     .timings = timings,
                                                     .limits = limits,
                                                     .now = [clock = clock_] { return clock->Now(); }},
                                         std::make_unique<FakeConnection>(peer_, clock_), ctx, cancel);
    runner_ = std::thread([this, s = session_] {
      auto why = s->Run();
      std::lock_guard lock(ended_mu_);
      ended_ = why;
    });
    auto hello = peer_->Next(2s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, protocol::kTypeHello);
  }

  void Welcome(std::int64_t heartbeat_seconds) {
    peer_->Send(fmt::format(R"({{"v":1,"type":"welcome","payload":{{"serverId":"cp","heartbeatSeconds":{}}}}})",
                            heartbeat_seconds));
  }

  // Why the session ended, once run() has returned.
  std::optional<Error> Ended() {
    std::lock_guard lock(ended_mu_);
    return ended_;
  }

  // Ends the session as the agent's stop does (its context ends, which
  // ends run()), then tears it down.
  void Stop() {
    gate_.Open();
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (session_) session_->Shutdown();
  }

  void SendFrame(const std::string& id, std::string data) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.id = id;
    env.op = protocol::kOpData;
    env.data.data = std::move(data);
    peer_->Send(env);
  }
  void OpenStream(const std::string& id, const std::string& method) {
    peer_->Send(fmt::format(R"({{"type":"stream","id":"{}","op":"open","method":"{}"}})", id, method));
  }
  void Request(const std::string& id, const std::string& method) {
    peer_->Send(fmt::format(R"({{"type":"req","id":"{}","method":"{}"}})", id, method));
  }

  // Sends the welcome and waits for the session's first tick (its first
  // heartbeat collection), from which the heartbeat and keepalive schedule
  // counts.
  void WelcomeAndFirstTick(std::int64_t heartbeat_seconds) {
    const int before = collector_->Calls();
    Welcome(heartbeat_seconds);
    ASSERT_TRUE(Eventually([&] { return collector_->Calls() > before; }));
  }

  // Lets the connection's thread handle everything sent and posted so far.
  void Settle() { clock_->Advance(0s); }

  // One heartbeat interval on, once the last collection has finished: a
  // tick that found it running would be skipped.
  void NextBeat(Duration interval) {
    ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
    clock_->Advance(interval);
  }

  std::size_t Heartbeats() {
    std::size_t n = 0;
    while (peer_->Next(0s, [](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; })) ++n;
    return n;
  }

  LogLines log_lines_;
  std::ostream log_out_{&log_lines_};
  std::shared_ptr<rpc::RpcRegistry> methods_ = std::make_shared<rpc::RpcRegistry>();
  std::shared_ptr<FakeCollector> collector_ = std::make_shared<FakeCollector>();
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Gate gate_;
  Gate stuck_;
  Sink sink_;
  Parked parked_;
  std::shared_ptr<TaskLimit> task_limit_;  // null: the session's own
  std::shared_ptr<Session> session_;
  CancelFunc cancel_;
  std::thread runner_;
  std::mutex ended_mu_;
  std::optional<Error> ended_;
};

TEST_F(SessionTest, GreetingThatGoesWrongEndsTheSession) {
  struct Case {
    const char* name;
    const char* first;  // what the control plane sends first; null: nothing
    const char* want_prefix;
  };
  const Case cases[] = {
      {"no welcome", nullptr, "agent: waiting for welcome: read: i/o timeout"},
      {"request first", R"({"type":"req","id":"r1","method":"ping"})", "agent: expected welcome, got req"},
      {"undecodable welcome", R"({"type":"welcome","payload":{"heartbeatSeconds":"x"}})", "protocol: decode payload: "},
      {"welcome that is no JSON", "welcome!", "agent: malformed frame: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<Peer>();
    Start(1h, Timings{.welcome = 200ms});
    if (c.first != nullptr) {
      peer_->Send(c.first);
    } else {
      // The wait is counted from the read: a moment short of it the agent
      // still waits, at it the session ends.
      ASSERT_TRUE(Eventually([&] { return peer_->AgentWaitsForFirstMessage(); }));
      clock_->Advance(199ms);
      EXPECT_FALSE(Ended());
      EXPECT_TRUE(peer_->AgentWaitsForFirstMessage());
      clock_->Advance(1ms);
    }
    ASSERT_TRUE(Eventually([&] { return Ended().has_value(); }));
    EXPECT_THAT(Ended()->Message(), StartsWith(c.want_prefix));
    Stop();
    EXPECT_TRUE(peer_->Closed());
  }
}

TEST_F(SessionTest, WelcomeAskingForAnIntervalBeyondADayBeatsDailyAndPingsEveryMinute) {
  // Ten billion seconds used to wrap around into a negative interval, and
  // the agent pinged the control plane as fast as it could. Heartbeats are
  // as rare as the control plane asks (at most a day apart), but the
  // keepalive pings every minute whatever it asks: a link that died must
  // not go unnoticed for a day.
  for (std::int64_t huge :
       {std::int64_t{86'400}, std::int64_t{10'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(huge);
    peer_ = std::make_shared<Peer>();
    Start();
    Welcome(huge);
    ASSERT_TRUE(peer_->Next(2s, [](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }))
        << "the first heartbeat follows the welcome at once";
    NextBeat(60s - 1ns);
    EXPECT_EQ(peer_->Pings(), 0u);
    clock_->Advance(1ns);
    EXPECT_EQ(peer_->Pings(), 1u) << "the first ping comes a minute after the welcome";
    for (int i = 0; i < 24 * 60 - 2; ++i) clock_->Advance(60s);
    EXPECT_EQ(peer_->Pings(), 24u * 60 - 1);
    EXPECT_EQ(Heartbeats(), 0u);
    clock_->Advance(60s);
    ASSERT_TRUE(Eventually([&] { return Heartbeats() == 1; })) << "the next heartbeat comes a day after the first";
    EXPECT_FALSE(Ended()) << "every ping was answered";
    Stop();
    EXPECT_THAT(log_lines_.Text(), HasSubstr(R"("heartbeat":86400000000000)"));
  }
}

TEST_F(SessionTest, KeepaliveLeavesAPeerThatStopsAnswering) {
  Start(100ms);
  WelcomeAndFirstTick(0);
  // Pings every 100 ms, each answered within the (clamped) 1 s.
  for (int i = 0; i < 3; ++i) NextBeat(100ms);
  ASSERT_GE(peer_->Pings(), 3u);
  for (int i = 0; i < 12; ++i) NextBeat(100ms);
  EXPECT_FALSE(Ended()) << "answered pings keep the session";
  EXPECT_GE(Heartbeats(), 10u);

  peer_->AnswerPings(false);
  const auto silent = clock_->Now();
  // The next ping, one interval on, goes unanswered; its deadline is 1 s
  // after it.
  clock_->Advance(1099ms);
  EXPECT_FALSE(Ended());
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Ended().has_value(); }));
  EXPECT_NEAR(Seconds(clock_->Now() - silent), 1.0, 0.3);
  EXPECT_TRUE(peer_->Closed());
  Stop();
  EXPECT_THAT(log_lines_.Text(),
              HasSubstr(R"("msg":"control plane did not answer keepalive","err":"no pong within 1s")"));
}

TEST_F(SessionTest, SlowHeartbeatCollectionsAreNeverStackedUp) {
  collector_->Hold(true);
  Start(50ms);
  WelcomeAndFirstTick(0);
  clock_->Advance(300ms);
  EXPECT_EQ(collector_->Calls(), 1) << "ticks while a collection runs are skipped";
  EXPECT_EQ(Heartbeats(), 0u);

  collector_->Hold(false);
  for (int i = 0; i < 3; ++i) NextBeat(50ms);
  ASSERT_TRUE(Eventually([&] { return collector_->Calls() >= 4; }));
  EXPECT_EQ(collector_->MaxRunning(), 1);
  EXPECT_GE(Heartbeats(), 3u);
}

TEST_F(SessionTest, RequestsAndStreamsBeyondTheTaskBoundAreRefusedAndTheSessionGoesOn) {
  Start(1h, {}, Limits{.max_tasks = 2});
  Welcome(0);
  ASSERT_TRUE(peer_->Next(2s, [](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }));
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; })) << "the heartbeat's task is done with";

  Request("b1", "block");
  Request("b2", "block");
  Settle();  // both requests have been read and their tasks started
  Request("p1", "ping");
  auto refused = peer_->NextFor("resp", "p1", 2s);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, "internal");
  EXPECT_EQ(refused->error->message, "agent: start request: too many tasks in flight (limit 2)");

  // A call answered on the reader needs no task, and neither does the
  // answer to an unknown method: the bound does not refuse them.
  Request("c1", "clock");
  auto now = peer_->NextFor("resp", "c1", 2s);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->error);
  EXPECT_EQ(now->payload.text, R"({"now":1})");
  Request("u1", "no.such.method");
  auto unknown = peer_->NextFor("resp", "u1", 2s);
  ASSERT_TRUE(unknown);
  ASSERT_TRUE(unknown->error);
  EXPECT_EQ(unknown->error->code, "not_supported");

  OpenStream("s1", "sink");
  auto closed = peer_->NextFor("stream", "s1", 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->op, protocol::kOpClose);
  ASSERT_TRUE(closed->error);
  EXPECT_EQ(closed->error->code, "internal");
  EXPECT_EQ(closed->error->message, "agent: start stream: too many tasks in flight (limit 2)");

  // Heartbeats take no share of the bound: they keep coming.
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(1h);
    ASSERT_TRUE(peer_->Next(2s, [](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }))
        << "heartbeat " << i << " was refused a task";
  }

  gate_.Open();
  for (const char* id : {"b1", "b2"}) {
    auto resp = peer_->NextFor("resp", id, 2s);
    ASSERT_TRUE(resp) << id;
    EXPECT_FALSE(resp->error) << id;
  }
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  Request("p2", "ping");
  auto pong = peer_->NextFor("resp", "p2", 2s);
  ASSERT_TRUE(pong);
  EXPECT_FALSE(pong->error);
  EXPECT_FALSE(Ended());
}

TEST_F(SessionTest, StreamsLeaveAShareOfTheTaskBoundToRequests) {
  // Of 32 tasks, streams may take 30: the stream past them is refused as
  // before, and a request still gets a task of its own.
  sink_.reading = false;
  Start(1h, {}, Limits{.max_tasks = 32});
  WelcomeAndFirstTick(0);
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  for (int i = 0; i < 31; ++i) OpenStream(fmt::format("s{}", i), "sink");
  auto refused = peer_->NextFor("stream", "s30", 2s);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->message, "agent: start stream: too many tasks in flight (limit 32)");
  EXPECT_FALSE(peer_->NextFor("stream", "s29", 0s)) << "a stream within the share was refused";
  Request("p1", "ping");
  auto pong = peer_->NextFor("resp", "p1", 2s);
  ASSERT_TRUE(pong);
  EXPECT_FALSE(pong->error);
}

TEST_F(SessionTest, RepliesGoOutBeforeTheQueuedPiecesOfTransfers) {
  // A stream has filled the send queue while the peer took nothing; a reply
  // produced meanwhile goes out before the pieces queued ahead of it.
  methods_->Stream("flood",
                   [](const Context&, const json::RawJson&, rpc::AgentStream& s) -> std::optional<protocol::Error> {
                     const std::string piece(64 * 1024, 'p');
                     for (int i = 0; i < 400; ++i) {
                       if (!s.Send(piece)) break;
                     }
                     return std::nullopt;
                   });
  std::atomic<int> answered{0};
  methods_->Call("mark", [&](const Context&, const json::RawJson&) {
    ++answered;
    return rpc::Reply::None();
  });
  Start();
  WelcomeAndFirstTick(0);
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  peer_->TakeWrites(false);
  OpenStream("f1", "flood");
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 1; }));
  Request("p1", "mark");
  // The call has run, and its task, once its reply is queued, has returned.
  ASSERT_TRUE(Eventually([&] { return answered == 1; }));
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 1; })) << "the reply was not queued";
  peer_->TakeWrites(true);
  std::size_t pieces_before = 0;
  for (;;) {
    auto next = peer_->Next(5s);
    ASSERT_TRUE(next) << "no reply after " << pieces_before << " pieces";
    if (next->type == protocol::kTypeResp) break;
    ++pieces_before;
  }
  // At most the run the writer had begun, beside the frame that held it up.
  EXPECT_LE(pieces_before, 2u);
}

TEST_F(SessionTest, ParkedStreamsHoldNoTaskAndEndOnCloseOrTeardown) {
  // Twice as many parked streams as the task bound allows: none holds a
  // task while it waits, each wake-up runs one step, a close from the peer
  // ends one with its close frame, and the teardown ends the rest.
  task_limit_ = std::make_shared<TaskLimit>(2);
  Start();
  WelcomeAndFirstTick(0);
  ASSERT_TRUE(Eventually([&] { return task_limit_->Running() == 0; }));
  const std::vector<std::string> ids{"p0", "p1", "p2", "w3"};
  for (const auto& id : ids) {
    OpenStream(id, id[0] == 'w' ? "park-woken" : "park");
    ASSERT_TRUE(Eventually([&] { return parked_.held_steps == 1 + (&id - ids.data()); })) << id;
    ASSERT_TRUE(Eventually([&] { return task_limit_->Running() == 0; })) << id;
  }
  // A wake-up that came while the handler ran is not lost.
  auto early = peer_->NextFor("stream", "w3", 2s);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->data.data, "step 0") << (early->error ? early->error->message : early->op.str());

  parked_.WakeAll();
  for (const auto& id : ids) {
    auto frame = peer_->NextFor("stream", id, 2s);
    ASSERT_TRUE(frame) << id;
    EXPECT_EQ(frame->op, protocol::kOpData);
    EXPECT_EQ(frame->data.data, id[0] == 'w' ? "step 1" : "step 0") << id;
  }

  ASSERT_TRUE(Eventually([&] { return task_limit_->Running() == 0; }));
  peer_->Send(R"({"type":"stream","id":"p1","op":"close"})");
  auto closed = peer_->NextFor("stream", "p1", 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->op, protocol::kOpClose);
  EXPECT_FALSE(closed->error);
  EXPECT_TRUE(Eventually([&] { return parked_.held_steps == 3; })) << parked_.held_steps;

  std::weak_ptr<Session> weak = session_;
  Stop();
  session_.reset();
  EXPECT_EQ(parked_.held_steps, 0) << "the teardown left parked steps behind";
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "a parked stream keeps the session alive";
}

TEST_F(SessionTest, StreamsThatNeverRunDryLeaveOtherParkedStreamsTheirTurn) {
  // Two woken streams whose steps always have more to do would hold both
  // resumers for good; yielding, they let a woken stream run beside them.
  Start();
  WelcomeAndFirstTick(0);
  OpenStream("e1", "endless");
  OpenStream("e2", "endless");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(parked_.mu);
    return parked_.streams.size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  parked_.WakeAll();
  for (const char* id : {"e1", "e2"}) {
    auto frame = peer_->NextFor("stream", id, 5s);
    ASSERT_TRUE(frame) << id;
    EXPECT_EQ(frame->data.data, "endless 0") << id;
  }
  OpenStream("p0", "park");
  ASSERT_TRUE(Eventually([&] { return parked_.held_steps == 1; }));
  parked_.WakeAll();
  auto frame = peer_->NextFor("stream", "p0", 10s);
  ASSERT_TRUE(frame) << "the parked stream never had its turn";
  EXPECT_EQ(frame->data.data, "step 0");
  for (const char* id : {"e1", "e2"}) {
    auto later = peer_->NextFor("stream", id, 5s);
    ASSERT_TRUE(later) << id;
    EXPECT_NE(later->data.data, "endless 0") << id << " goes on";
  }
  peer_->Send(R"({"type":"stream","id":"e1","op":"close"})");
  peer_->Send(R"({"type":"stream","id":"e2","op":"close"})");
}

TEST_F(SessionTest, SlowStreamNeitherHoldsUpOtherTrafficNorLosesFrames) {
  sink_.per_frame = 10ms;
  Start();
  Welcome(0);
  OpenStream("s1", "sink");
  constexpr int kFrames = 300;  // about 3 s of work for the handler
  for (int i = 0; i < kFrames; ++i) SendFrame("s1", fmt::format("frame {}", i));
  const auto asked = Clock::now();
  Request("p1", "ping");
  auto pong = peer_->NextFor("resp", "p1", 5s);
  ASSERT_TRUE(pong);
  EXPECT_LT(Seconds(Clock::now() - asked), 0.5) << "the reader went on past the slow stream";
  EXPECT_LT(sink_.Size(), 100u) << "the ping overtook most of the stream's frames";

  ASSERT_TRUE(Eventually([&] { return sink_.Size() == kFrames; })) << sink_.Size();
  std::lock_guard lock(sink_.mu);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(sink_.got[i], fmt::format("frame {}", i));
  EXPECT_FALSE(peer_->NextFor("stream", "s1", 0s)) << "the stream is still open";
}

TEST_F(SessionTest, FramesOfBatchesArriveWholeAndInOrder) {
  // Batches go out as runs of envelopes cut by size: every frame arrives
  // whole, in its place among the batches and the single frames around
  // them, also when the writer is held up meanwhile.
  auto value = [](int i) {
    return fmt::format("{:05}:{}", i, std::string(static_cast<std::size_t>(i * 37 % 3000), 'v'));
  };
  constexpr int kBatches = 6, kPerBatch = 100;
  methods_->Stream("batches",
                   [&](const Context&, const json::RawJson&, rpc::AgentStream& s) -> std::optional<protocol::Error> {
                     int next = 0;
                     for (int b = 0; b < kBatches; ++b) {
                       std::vector<std::string> batch;
                       for (int i = 0; i < kPerBatch; ++i) batch.push_back(value(next++));
                       if (!s.SendJSONBatch(std::span<const std::string>(batch))) return std::nullopt;
                       if (!s.SendJSON(value(next++))) return std::nullopt;
                     }
                     return std::nullopt;
                   });
  Start();
  Welcome(0);
  peer_->TakeWrites(false);
  OpenStream("b1", "batches");
  Settle();
  std::this_thread::sleep_for(100ms);
  peer_->TakeWrites(true);
  for (int i = 0; i < kBatches * (kPerBatch + 1); ++i) {
    auto frame = peer_->NextFor("stream", "b1", 5s);
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_EQ(frame->op, protocol::kOpData) << "frame " << i;
    ASSERT_EQ(frame->data.data, "\"" + value(i) + "\"") << "frame " << i;
  }
  auto close = peer_->NextFor("stream", "b1", 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, protocol::kOpClose);
}

TEST_F(SessionTest, StreamsThatTakeNothingHoldReadingBackAndAreFailedAfterAWhile) {
  // A handler that does not read: frames pile up until the stream's own
  // bound, or the session's over all streams, is reached, whatever their
  // number. The frame that does not fit waits, and nothing more is read
  // (the ping behind it too waits); only once no handler it waits for took
  // anything for the stall limit is a stream failed, the one holding the
  // most, and reading goes on. What the stream held is given back once it
  // has ended.
  struct Case {
    const char* name;
    Limits limits;
    std::vector<std::string> ids;     // streams opened
    std::vector<std::string> frames;  // where each frame of 8 KiB goes
    std::string failed;               // the stream that is failed
  };
  const Case cases[] = {
      {"stream bound", Limits{.stream_inbound_bytes = 20 * 1024}, {"s1"}, {"s1", "s1", "s1"}, "s1"},
      {"session bound",
       Limits{.stream_inbound_bytes = 1024 * 1024, .session_inbound_bytes = 20 * 1024},
       {"s1", "s2"},
       {"s1", "s1", "s2"},
       "s1"},
  };
  sink_.reading = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<Peer>();
    Start(1h, {}, c.limits);
    WelcomeAndFirstTick(0);
    for (const auto& id : c.ids) OpenStream(id, "sink");
    for (const auto& id : c.frames) SendFrame(id, std::string(8 * 1024, 'x'));
    Request("p1", "ping");
    clock_->Advance(30s - 1ns);
    EXPECT_FALSE(peer_->NextFor("stream", c.failed, 0s)) << "failed before the stall limit";
    EXPECT_FALSE(peer_->NextFor("resp", "p1", 0s)) << "read past the held frame";
    EXPECT_EQ(peer_->Unread(), 1u);

    clock_->Advance(1ns);
    auto closed = peer_->NextFor("stream", c.failed, 2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->op, protocol::kOpClose);
    ASSERT_TRUE(closed->error);
    EXPECT_EQ(closed->error->code, "internal");
    EXPECT_EQ(closed->error->message,
              fmt::format(R"(agent: stream "{}": inbound queue full for 30s, data frame dropped)", c.failed));
    auto pong = peer_->NextFor("resp", "p1", 2s);
    ASSERT_TRUE(pong) << "reading went on";
    EXPECT_FALSE(pong->error);

    for (const auto& id : c.ids) {
      peer_->Send(fmt::format(R"({{"type":"stream","id":"{}","op":"close"}})", id));
    }
    EXPECT_TRUE(Eventually([&] { return session_->InboundBytes() == 0; })) << session_->InboundBytes();
    EXPECT_FALSE(Ended());
    Stop();
  }
}

TEST_F(SessionTest, SlowStreamHoldsReadingBackLosesNoFrameAndKeepsTheSession) {
  // The handler takes a frame every 5 ms while the peer sends them as fast
  // as it can: reading stops and starts again as the handler makes room,
  // every frame arrives in order, and no stream is failed. The peer's
  // pongs wait behind what the agent does not read, so missing pongs do
  // not end the session while reading is held back; once it reads again a
  // missing pong does.
  sink_.per_frame = 5ms;
  Start(1s, {}, Limits{.stream_inbound_bytes = 20 * 1024});
  WelcomeAndFirstTick(0);
  OpenStream("s1", "sink");
  peer_->AnswerPings(false);
  constexpr int kFrames = 400;  // 2 s of work for the handler
  auto frame = [](int i) { return fmt::format("{:04}", i) + std::string(8 * 1024, 'f'); };
  for (int i = 0; i < kFrames; ++i) SendFrame("s1", frame(i));
  for (int i = 0; i < 10; ++i) clock_->Advance(1s);  // five answer timeouts
  EXPECT_GT(peer_->Unread(), 0u) << "the handler was done before the pings went unanswered";
  EXPECT_FALSE(Ended());

  ASSERT_TRUE(Eventually([&] { return sink_.Size() == kFrames; }, 20s)) << sink_.Size();
  {
    std::lock_guard lock(sink_.mu);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(sink_.got[i], frame(i)) << i;
  }
  EXPECT_FALSE(peer_->NextFor("stream", "s1", 0s)) << "the stream is still open";
  EXPECT_EQ(session_->InboundBytes(), 0u);
  for (int i = 0; i < 4 && !Ended(); ++i) clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Ended().has_value(); }));
}

TEST_F(SessionTest, PeerThatSendsRequestsButTakesNoRepliesIsReadNoFurther) {
  // The task bound refuses every request while one blocks; the refusals
  // queue behind a writer the peer does not let through. Once the send
  // queue and the reply list are full the reader takes no more requests,
  // so the agent holds a bounded amount; once the peer reads again every
  // request is answered, once.
  Start(1h, {}, Limits{.max_tasks = 1, .urgent_reply_bytes = 64 * 1024});
  WelcomeAndFirstTick(0);
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  Request("b1", "block");
  Settle();
  peer_->TakeWrites(false);
  const std::string long_id(4096, 'i');
  constexpr int kRequests = 800;
  for (int i = 0; i < kRequests; ++i) Request(fmt::format("{}{}", long_id, i), "ping");
  Settle();
  // The send queue's 256 and the 16 of 4 KiB in the list at most.
  EXPECT_GT(peer_->Unread(), static_cast<std::size_t>(kRequests) - 300)
      << "the reader took requests it could not answer";
  EXPECT_FALSE(Ended());

  peer_->TakeWrites(true);
  for (int i = 0; i < kRequests; ++i) {
    auto refused = peer_->NextFor("resp", fmt::format("{}{}", long_id, i), 5s);
    ASSERT_TRUE(refused) << i;
    ASSERT_TRUE(refused->error) << i;
    EXPECT_EQ(refused->error->message, "agent: start request: too many tasks in flight (limit 1)");
  }
  EXPECT_FALSE(peer_->Next(0s, [](const protocol::Envelope& e) { return e.type == protocol::kTypeResp; }));
  EXPECT_FALSE(Ended());
}

TEST_F(SessionTest, LargeRepliesToAPeerThatDoesNotReadHoldTheReplyBudgetAndNoMore) {
  // Each "large" call takes a share of 1 MiB before it builds its reply.
  // While the peer takes nothing, three shares fit in the budget of 3 MiB
  // and the other requests wait before building anything; the waiting
  // ones go in the order they came. Once the peer reads, each share comes
  // back as the writer takes its reply, and every request is answered
  // with its own bytes.
  constexpr std::size_t kShare = 1024 * 1024;
  std::mutex mu;
  std::vector<std::string> built;  // guarded by mu, in the order of their shares
  methods_->Call("large", [&](const Context& ctx, const json::RawJson& params) {
    if (auto r = rpc::ReserveReply(ctx, kShare); !r) return rpc::Reply::Failed({"internal", r.error().Message()});
    const std::string tag = params.text;
    {
      std::lock_guard lock(mu);
      built.push_back(tag);
    }
    return rpc::Reply::Raw(json::RawJson{"\"" + tag + std::string(kShare - 64, 'x') + "\""});
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return built.size();
  };
  Start(1h, {}, Limits{.reply_bytes = 3 * kShare});
  WelcomeAndFirstTick(0);
  peer_->TakeWrites(false);
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    peer_->Send(fmt::format(R"({{"type":"req","id":"l{}","method":"large","payload":{}}})", i, i));
    // One after another, so that their turns are known: the first three
    // take their shares and return, the others wait in line.
    if (i < 3) {
      ASSERT_TRUE(Eventually([&] { return count() == static_cast<std::size_t>(i + 1); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == static_cast<std::size_t>(i - 2); }));
    }
  }
  Settle();
  std::this_thread::sleep_for(100ms);  // a share taken past the budget would show by now
  EXPECT_EQ(count(), 3u) << "replies were built past the budget";

  peer_->TakeWrites(true);
  for (int i = 0; i < kRequests; ++i) {
    auto resp = peer_->NextFor("resp", fmt::format("l{}", i), 5s);
    ASSERT_TRUE(resp) << i;
    ASSERT_FALSE(resp->error) << resp->error->message;
    EXPECT_EQ(resp->payload.text, "\"" + std::to_string(i) + std::string(kShare - 64, 'x') + "\"") << i;
  }
  // The waiters were admitted in the order they came (the budget's own
  // tests show it); once admitted, each races the others to note that it
  // was built, so the notes say nothing of that order.
  std::lock_guard lock(mu);
  EXPECT_EQ(built.size(), static_cast<std::size_t>(kRequests));
  EXPECT_FALSE(Ended());
}

// An id that is not UTF-8 cannot be echoed: the request or stream is not
// started, the answer names the id quoted, and the session goes on.
TEST_F(SessionTest, RequestsAndStreamsWithAnIdThatIsNotUtf8AreRefusedByName) {
  Start();
  Welcome(30);
  Request("\xff", "clock");
  auto refused = peer_->NextFor("resp", "", 2s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->payload.empty());
  EXPECT_EQ(refused->error, (protocol::Error{"invalid", R"(request id "\xff" is not valid UTF-8)"}));
  OpenStream("s\xc3", "sink");
  auto closed = peer_->NextFor("stream", "", 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->op, protocol::kOpClose);
  EXPECT_EQ(closed->error, (protocol::Error{"invalid", R"(stream id "s\xc3" is not valid UTF-8)"}));
  Request("p1", "ping");
  EXPECT_TRUE(peer_->NextFor("resp", "p1", 2s));
}

TEST_F(SessionTest, ReusedStreamIdEndsTheOlderStream) {
  sink_.reading = false;  // each handler waits for its stream to end
  Start();
  WelcomeAndFirstTick(0);
  OpenStream("s1", "sink");
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 1; }));
  OpenStream("s1", "sink");

  auto older = peer_->NextFor("stream", "s1", 2s);
  ASSERT_TRUE(older) << "the older stream was not ended";
  EXPECT_EQ(older->op, protocol::kOpClose);
  EXPECT_FALSE(older->error);
  EXPECT_TRUE(Eventually([&] { return session_->RunningTasks() == 1; })) << session_->RunningTasks();

  // The id now names the newer stream, which a close reaches.
  peer_->Send(R"({"type":"stream","id":"s1","op":"close"})");
  auto newer = peer_->NextFor("stream", "s1", 2s);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->op, protocol::kOpClose);
  EXPECT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
}

TEST_F(SessionTest, TasksAFinishedSessionLeftRunningCountAgainstTheNext) {
  task_limit_ = std::make_shared<TaskLimit>(2);
  Start();
  WelcomeAndFirstTick(0);
  ASSERT_TRUE(Eventually([&] { return session_->RunningTasks() == 0; }));
  OpenStream("s1", "stuck");
  OpenStream("s2", "stuck");
  Settle();
  Stop();  // gives up on the stuck handlers after the teardown timing

  peer_ = std::make_shared<Peer>();
  Start();
  Welcome(0);  // its heartbeat is refused a task too, and skipped
  Request("p1", "ping");
  auto refused = peer_->NextFor("resp", "p1", 2s);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->message, "agent: start request: too many tasks in flight (limit 2)");

  stuck_.Open();
  ASSERT_TRUE(Eventually([&] { return task_limit_->Running() == 0; }));
  Request("p2", "ping");
  auto pong = peer_->NextFor("resp", "p2", 2s);
  ASSERT_TRUE(pong);
  EXPECT_FALSE(pong->error);
}

TEST_F(SessionTest, TeardownWithFramesHeldForAFullStreamFreesTheSession) {
  sink_.reading = false;
  Start();
  WelcomeAndFirstTick(0);  // reading has started
  OpenStream("s1", "sink");
  for (int i = 0; i < 80; ++i) SendFrame("s1", "chunk");
  Settle();  // the reader has held frames back by now

  std::weak_ptr<Session> weak = session_;
  Stop();
  session_.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "the held frames keep the session alive";
}

TEST_F(SessionTest, RepliesAfterTheSessionEndedAreNotSent) {
  Start();
  WelcomeAndFirstTick(0);  // reading has started
  Request("b1", "block");
  Settle();  // the request is read and runs
  peer_->Drop();
  ASSERT_TRUE(Eventually([&] { return Ended().has_value(); }));
  EXPECT_THAT(Ended()->Message(), StartsWith("read: "));
  Stop();  // the blocked request sees its context end and answers into nothing
  // The connection is gone with stop(): whatever was to come has come.
  EXPECT_FALSE(peer_->NextFor("resp", "b1", 0s));
}

}  // namespace
}  // namespace halvo::agent
