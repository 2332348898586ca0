// The "runtime.logs" stream over a fake runtime's log: every line, read
// errors, failures before the first line, and both ways a follow ends.
#include "methods/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "methods/runtime_fixture.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/agent_stream.h"
#include "runtime/errors.h"
#include "support/fake_runtime.h"

namespace halvo::methods {
namespace {

using fakes::FakeFullRuntime;
using fakes::FakeProvider;
using fakes::FakeRuntime;
using rpc::AgentStream;
using rpc::FrameSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RuntimeMethodsTest;

// Collects the frames a stream sends; with fail_after set, refuses every
// frame after that many, as the send queue does once a stream has ended.
class RecordingSink : public FrameSink {
 public:
  Result<void> Enqueue(const Context&, protocol::Envelope env) override {
    std::lock_guard lock(mu_);
    if (fail_after && frames_.size() >= *fail_after) return Fail(ErrCanceled);
    frames_.push_back(std::move(env));
    return Ok();
  }
  std::vector<protocol::Envelope> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::optional<std::size_t> fail_after;

 private:
  mutable std::mutex mu_;
  std::vector<protocol::Envelope> frames_;
};

class LogsTest : public RuntimeMethodsTest {
 protected:
  void SetUp() override {
    RuntimeMethodsTest::SetUp();
    provider = addProvider("fake");
    rt = provider->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
    rt->log_entries = {
        {Time::FromUnix(1700000000, 123000000), runtime::kLogSourceStdout, {"first"}},
        {Time{}, runtime::LogSource{}, {""}},
        {Time::FromUnix(1700000001, 0), runtime::kLogSourceStderr, {"third line"}},
    };
    std::tie(streamCtx, cancelStream) = WithCancel(ctx);
    stream = std::make_unique<AgentStream>("s1", sink, streamCtx, cancelStream);
  }

  template <class P>
  std::optional<protocol::Error> open(const P& params) {
    auto raw = json::EncodeRaw(params);
    EXPECT_TRUE(raw);
    return rpc.streams.at("runtime.logs")(streamCtx, *raw, *stream);
  }

  std::vector<protocol::LogLine> sentLines() const {
    std::vector<protocol::LogLine> out;
    for (const auto& f : sink->Frames()) {
      EXPECT_EQ(f.type, protocol::kTypeStream);
      EXPECT_EQ(f.id, "s1");
      EXPECT_EQ(f.op, protocol::kOpData);
      auto line = json::Decode<protocol::LogLine>(f.data.data);
      EXPECT_TRUE(line) << f.data.data;
      if (line) out.push_back(*line);
    }
    return out;
  }

  static std::vector<protocol::LogLine> linesOf(const std::vector<runtime::LogEntry>& entries) {
    std::vector<protocol::LogLine> out;
    for (const auto& e : entries) out.push_back({e.timestamp, e.source.str(), e.line.data});
    return out;
  }

  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<FakeFullRuntime> rt;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Context streamCtx = Context::Background();
  CancelFunc cancelStream;
  std::unique_ptr<AgentStream> stream;
};

TEST_F(LogsTest, FinishedLogSendsEveryLineThenClosesCleanly) {
  auto err = open(protocol::RuntimeLogsParams{"fake", "r1", false, 0, true});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(sentLines(), linesOf(rt->log_entries));
  // Options pass unchanged: a tail of 0 is the provider's to interpret.
  EXPECT_EQ(rt->LastLogOptions(), (runtime::LogOptions{.follow = false, .tail = 0, .timestamps = true}));
  EXPECT_THAT(rt->Calls(), ElementsAre("logs", "close logs"));

  // The empty source is left out; the zero timestamp is still written.
  auto frames = sink->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].data.data, R"({"timestamp":"0001-01-01T00:00:00Z","line":""})");
}

TEST_F(LogsTest, ReadErrorEndsTheStreamWithItsCode) {
  rt->log_error = Wrap("journalctl", Error("broken pipe"));
  auto err = open(protocol::RuntimeLogsParams{"fake", "r1", true, 10});
  EXPECT_EQ(err, (protocol::Error{"internal", "journalctl: broken pipe"}));
  EXPECT_EQ(sentLines().size(), 3u);
  EXPECT_EQ(rt->LastLogOptions(), (runtime::LogOptions{.follow = true, .tail = 10}));
  EXPECT_EQ(rt->Calls().back(), "close logs");
}

TEST_F(LogsTest, FailuresBeforeTheFirstLine) {
  provider->Add(std::make_shared<FakeRuntime>("r2", "fake"));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "r2"}),
            (protocol::Error{"not_supported", "runtime: operation not supported: logs on fake"}));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "ghost"}),
            (protocol::Error{"not_found", R"(runtime: not found: runtime "ghost")"}));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"nope", "r1"}),
            (protocol::Error{"not_found", R"(runtime: not found: provider "nope")"}));

  rt->logs_open_error = WrapSuffix(runtime::ErrUnavailable, "no journal");
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "r1"}),
            (protocol::Error{"unavailable", "runtime: provider unavailable: no journal"}));

  auto bad = json::Compact("[1]");
  ASSERT_TRUE(bad);
  auto err = rpc.streams.at("runtime.logs")(streamCtx, *bad, *stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "invalid");
  EXPECT_THAT(err->message, ::testing::StartsWith("protocol: decode payload: "));
  EXPECT_THAT(sink->Frames(), IsEmpty());
}

TEST_F(LogsTest, FollowEndsCleanlyWhenTheStreamIsClosed) {
  rt->log_blocks = true;
  auto done = std::async(std::launch::async, [&] { return open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  // All backlog lines are out before the handler waits for more.
  for (int i = 0; i < 500 && sink->Frames().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sink->Frames().size(), 3u);
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  cancelStream();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(rt->Calls().back(), "close logs");
}

TEST_F(LogsTest, StopsWhenSendingFails) {
  // A follow that would wait for more lines forever: only giving up on the
  // failed send ends the handler.
  rt->log_blocks = true;
  sink->fail_after = 1;
  auto done = std::async(std::launch::async, [&] { return open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  bool stopped = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!stopped) cancelStream();
  ASSERT_TRUE(stopped) << "handler kept reading after the stream ended";
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(sink->Frames().size(), 1u);
  EXPECT_THAT(rt->Calls(), ElementsAre("logs", "close logs"));
}

}  // namespace
}  // namespace halvo::methods
