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
#include "methods/recording_sink.h"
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
using testing::RecordingSink;
using testing::RuntimeMethodsTest;

// Sets up one runtime, "r1", with a three-entry log, and a stream "s1" that sends into a recording
// sink. The tests call the handler directly, so cancelling stream_ctx_ plays the part of the
// client closing the stream.
class LogsTest : public RuntimeMethodsTest {
 protected:
  void SetUp() override {
    // The base class registers the handlers over registry_, and the provider added next goes into
    // that same registry, which is how the handler finds it.
    RuntimeMethodsTest::SetUp();
    provider_ = AddProvider("fake");
    rt_ = provider_->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
    // Besides two ordinary lines there is one with a zero time, no source and empty text, to show
    // that such an entry is still sent as a line.
    rt_->log_entries = {
        {Time::FromUnix(1700000000, 123000000), runtime::kLogSourceStdout, {"first"}},
        {Time{}, runtime::LogSource{}, {""}},
        {Time::FromUnix(1700000001, 0), runtime::kLogSourceStderr, {"third line"}},
    };
    // The stream gets a context of its own under ctx_, so a test can end the stream without ending
    // ctx_.
    std::tie(stream_ctx_, cancel_stream_) = WithCancel(ctx_);
    stream_ = std::make_unique<AgentStream>("s1", sink_, stream_ctx_, cancel_stream_);
  }

  // Runs the handler to its end on the calling thread. The return value is how the stream closes:
  // an error, or nullopt for a clean end.
  template <class P>
  std::optional<protocol::Error> Open(const P& params) {
    auto raw = json::EncodeRaw(params);
    EXPECT_TRUE(raw);
    return rpc_.streams.at("runtime.logs")(stream_ctx_, *raw, *stream_);
  }

  // Decodes the recorded frames and checks on the way that each is a data frame of stream "s1". A
  // frame that does not decode fails the test and is skipped, so the result can be shorter than
  // the list of frames.
  std::vector<protocol::LogLine> SentLines() const {
    std::vector<protocol::LogLine> out;
    for (const auto& f : sink_->Frames()) {
      EXPECT_EQ(f.type, protocol::kTypeStream);
      EXPECT_EQ(f.id, "s1");
      EXPECT_EQ(f.op, protocol::kOpData);
      auto line = json::Decode<protocol::LogLine>(f.data.data);
      EXPECT_TRUE(line) << f.data.data;
      if (line) out.push_back(*line);
    }
    return out;
  }

  // The lines the handler should send for these entries, in the same order.
  static std::vector<protocol::LogLine> LinesOf(const std::vector<runtime::LogEntry>& entries) {
    std::vector<protocol::LogLine> out;
    for (const auto& e : entries) out.push_back({e.timestamp, e.source.str(), e.line.data});
    return out;
  }

  std::shared_ptr<FakeProvider> provider_;
  std::shared_ptr<FakeFullRuntime> rt_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Context stream_ctx_ = Context::Background();
  CancelFunc cancel_stream_;
  std::unique_ptr<AgentStream> stream_;
};

TEST_F(LogsTest, FinishedLogSendsEveryLineThenClosesCleanly) {
  // After the type and id come follow, tail and timestamps, as the check of the options below
  // spells out.
  auto err = Open(protocol::RuntimeLogsParams{"fake", "r1", false, 0, true});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(SentLines(), LinesOf(rt_->log_entries));
  // Options pass unchanged: a tail of 0 is the provider's to interpret.
  EXPECT_EQ(rt_->LastLogOptions(), (runtime::LogOptions{.follow = false, .tail = 0, .timestamps = true}));
  EXPECT_THAT(rt_->Calls(), ElementsAre("logs", "close logs"));

  // The empty source is left out; the zero timestamp is still written.
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].data.data, R"({"timestamp":"0001-01-01T00:00:00Z","line":""})");
}

TEST_F(LogsTest, ReadErrorEndsTheStreamWithItsCode) {
  // The fake reports this error after its entries, so the three lines are sent first. The error is
  // the handler's return value and adds no frame of its own.
  rt_->log_error = Wrap("journalctl", Error("broken pipe"));
  auto err = Open(protocol::RuntimeLogsParams{"fake", "r1", true, 10});
  EXPECT_EQ(err, (protocol::Error{"internal", "journalctl: broken pipe"}));
  EXPECT_EQ(SentLines().size(), 3u);
  EXPECT_EQ(rt_->LastLogOptions(), (runtime::LogOptions{.follow = true, .tail = 10}));
  EXPECT_EQ(rt_->Calls().back(), "close logs");
}

TEST_F(LogsTest, FailuresBeforeTheFirstLine) {
  // A plain FakeRuntime has no logs operation, unlike "r1", so "r2" is found but cannot serve the
  // call.
  provider_->Add(std::make_shared<FakeRuntime>("r2", "fake"));
  EXPECT_EQ(Open(protocol::RuntimeLogsParams{"fake", "r2"}),
            (protocol::Error{"not_supported", "runtime: operation not supported: logs on fake"}));
  EXPECT_EQ(Open(protocol::RuntimeLogsParams{"fake", "ghost"}),
            (protocol::Error{"not_found", R"(runtime: not found: runtime "ghost")"}));
  EXPECT_EQ(Open(protocol::RuntimeLogsParams{"nope", "r1"}),
            (protocol::Error{"not_found", R"(runtime: not found: provider "nope")"}));

  // Here the runtime exists and supports logs, but opening them fails. The suffix keeps the
  // underlying error recognisable, so the code is "unavailable" and not "internal".
  rt_->logs_open_error = WrapSuffix(runtime::kErrUnavailable, "no journal");
  EXPECT_EQ(Open(protocol::RuntimeLogsParams{"fake", "r1"}),
            (protocol::Error{"unavailable", "runtime: provider unavailable: no journal"}));

  // Valid JSON of the wrong shape: an array where the parameters should be an object.
  auto bad = json::Compact("[1]");
  ASSERT_TRUE(bad);
  auto err = rpc_.streams.at("runtime.logs")(stream_ctx_, *bad, *stream_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "invalid");
  EXPECT_THAT(err->message, ::testing::StartsWith("protocol: decode payload: "));
  // Covers all the attempts above: they share one stream, and none may have sent a frame.
  EXPECT_THAT(sink_->Frames(), IsEmpty());
}

TEST_F(LogsTest, FollowEndsCleanlyWhenTheStreamIsClosed) {
  rt_->log_blocks = true;
  // The handler needs its own thread, because a follow does not return until the stream ends.
  auto done = std::async(std::launch::async, [&] { return Open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  // All backlog lines are out before the handler waits for more.
  for (int i = 0; i < 500 && sink_->Frames().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sink_->Frames().size(), 3u);
  // Still running after the backlog, so the handler is waiting for more lines and has not taken
  // the end of the backlog for the end of the log.
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Ending the context wakes the waiting read. That counts as a normal close, so no error comes
  // back, and the log reader must still be closed.
  cancel_stream_();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(rt_->Calls().back(), "close logs");
}

TEST_F(LogsTest, StopsWhenSendingFails) {
  // A follow that would wait for more lines forever: only giving up on the
  // failed send ends the handler.
  rt_->log_blocks = true;
  // The sink takes the first line and refuses the second, so one of the three backlog lines is
  // recorded.
  sink_->fail_after = 1;
  auto done = std::async(std::launch::async, [&] { return Open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  bool stopped = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The future's destructor waits for the thread. Without this cancel, a handler that keeps
  // reading would hang the test instead of failing it.
  if (!stopped) cancel_stream_();
  ASSERT_TRUE(stopped) << "handler kept reading after the stream ended";
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(sink_->Frames().size(), 1u);
  EXPECT_THAT(rt_->Calls(), ElementsAre("logs", "close logs"));
}

}  // namespace
}  // namespace halvo::methods
