// Stream life cycles over a real connection. The agent executable has no
// provider whose streams stay open, so these tests run the agent's own run
// loop in this process with a fake provider, against the same control plane.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "e2e/in_process_agent.h"
#include "runtime/registry.h"
#include "support/fake_runtime.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);

    provider_ = std::make_shared<fakes::FakeProvider>(runtime::Type("fake"));
    runtime_ = provider_->Add(std::make_shared<fakes::FakeFullRuntime>(runtime::ID("r1"), runtime::Type("fake")));
    runtime_->log_entries = {
        {Time{}, runtime::kLogSourceStdout, json::Bytes{"one"}},
        {Time{}, runtime::kLogSourceStderr, json::Bytes{"two"}},
    };
    runtime_->log_blocks = true;  // then follows until the stream ends
    auto registry = runtime::NewRegistry();
    ASSERT_TRUE(registry->Register(provider_));

    auto conn = agent_.Start(*plane_, registry);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = *conn;
  }

  // Opens runtime.logs on the fake runtime and reads its two lines.
  std::string OpenLogs() {
    auto id = conn_->OpenStream("runtime.logs", json::RawJson{R"({"type":"fake","id":"r1","follow":true})"});
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return "";
    for (const char* want : {"one", "two"}) {
      auto frame = conn_->NextFrame(*id, 5s);
      EXPECT_TRUE(frame) << frame.error().Message();
      if (!frame) return *id;
      EXPECT_EQ(frame->op, protocol::kOpData);
      EXPECT_THAT(frame->data.data, ::testing::HasSubstr(fmt::format("\"line\":\"{}\"", want)));
    }
    return *id;
  }

  std::size_t ClosedLogs() const {
    std::size_t n = 0;
    for (const auto& c : runtime_->Calls()) n += c == "close logs" ? 1 : 0;
    return n;
  }

  std::unique_ptr<ControlPlane> plane_;
  std::shared_ptr<fakes::FakeProvider> provider_;
  std::shared_ptr<fakes::FakeFullRuntime> runtime_;
  std::shared_ptr<AgentConn> conn_;
  // Last: it goes first, before the plane and the provider it uses.
  InProcessAgent agent_;
};

TEST_F(StreamTest, HelloListsTheRegisteredProvider) {
  ASSERT_EQ(conn_->Hello().providers.size(), 1u);
  EXPECT_EQ(conn_->Hello().providers[0].type, "fake");
  EXPECT_TRUE(conn_->Hello().providers[0].available);
}

TEST_F(StreamTest, CloseFromTheControlPlaneEndsTheHandlerWhichStillAnswersWithClose) {
  const std::string id = OpenLogs();
  ASSERT_FALSE(id.empty());
  // The stream follows: nothing more comes until it is closed.
  EXPECT_FALSE(conn_->NextFrame(id, 300ms));
  EXPECT_EQ(ClosedLogs(), 0u);

  ASSERT_TRUE(conn_->CloseStream(id));
  auto close = conn_->NextFrame(id, 5s);
  ASSERT_TRUE(close) << close.error().Message();
  EXPECT_EQ(close->op, protocol::kOpClose);
  EXPECT_FALSE(close->error) << "a stream closed by its peer ends without error";
  EXPECT_TRUE(Eventually([&] { return ClosedLogs() == 1; }, 2s)) << "the provider's log reader is released";

  // Exactly one close frame, and the session goes on.
  EXPECT_FALSE(conn_->NextFrame(id, 300ms));
  auto pong = conn_->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
}

TEST_F(StreamTest, ReopenedIdentifierEndsTheOlderStreamAndBelongsToTheNewer) {
  // Two opens under one identifier: the older stream, which no frame could
  // reach any more, ends at once; later frames reach only the newer one.
  protocol::Envelope open;
  open.type = protocol::kTypeStream;
  open.id = "dup";
  open.op = protocol::kOpOpen;
  open.method = "runtime.logs";
  open.payload = json::RawJson{R"({"type":"fake","id":"r1","follow":true})"};
  ASSERT_TRUE(conn_->Send(open));
  for (int line = 0; line < 2; ++line) ASSERT_TRUE(conn_->NextFrame("dup", 5s));
  ASSERT_TRUE(conn_->Send(open));
  // The older stream's close and the newer one's two lines, in any order.
  int closes = 0;
  int lines = 0;
  for (int i = 0; i < 3; ++i) {
    auto frame = conn_->NextFrame("dup", 5s);
    ASSERT_TRUE(frame) << frame.error().Message();
    ++(frame->op == protocol::kOpClose ? closes : lines);
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(Eventually([&] { return ClosedLogs() == 1; }, 2s));

  ASSERT_TRUE(conn_->CloseStream("dup"));
  auto close = conn_->NextFrame("dup", 5s);
  ASSERT_TRUE(close) << close.error().Message();
  EXPECT_EQ(close->op, protocol::kOpClose);
  EXPECT_TRUE(Eventually([&] { return ClosedLogs() == 2; }, 2s));
}

TEST_F(StreamTest, LostSessionCancelsOpenStreamsAndTheAgentReconnects) {
  const std::string id = OpenLogs();
  ASSERT_FALSE(id.empty());
  conn_->Close();
  EXPECT_TRUE(Eventually([&] { return ClosedLogs() == 1; }, 5s)) << "the handler saw its context end";

  auto again = plane_->NextAgent(5s);
  ASSERT_TRUE(again) << again.error().Message();
  // Stream identifiers belong to one session: a close for the old one is
  // dropped, the new session answers normally.
  ASSERT_TRUE((*again)->CloseStream(id));
  EXPECT_FALSE((*again)->NextFrame(id, 300ms));
  auto pong = (*again)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
}

TEST_F(StreamTest, StreamThatStopsTakingFramesIsFailedAfterItTookNothingForHalfAMinute) {
  // The log handler never reads its inbound queue. Three frames of 6 MiB
  // are more than the 16 MiB one stream may hold: the third waits, and the
  // agent reads nothing more (the ping behind it waits too) until the
  // stream, having taken nothing for 30 s, is failed with an error naming
  // the dropped frame. The session itself carries on.
  const std::string id = OpenLogs();
  ASSERT_FALSE(id.empty());
  const auto sent = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_->SendData(id, std::string(6 * 1024 * 1024, 'x')));
  const std::string ping_id = conn_->NewID();
  protocol::Envelope ping;
  ping.type = protocol::kTypeReq;
  ping.id = ping_id;
  ping.method = "ping";
  ASSERT_TRUE(conn_->Send(ping));
  auto close = conn_->NextFrame(id, 60s);
  ASSERT_TRUE(close) << close.error().Message();
  EXPECT_GE(Clock::now() - sent, 29s);
  EXPECT_EQ(close->op, protocol::kOpClose);
  ASSERT_TRUE(close->error) << "the close frame says why the stream failed";
  EXPECT_EQ(close->error->code, "internal");
  EXPECT_EQ(close->error->message,
            fmt::format("agent: stream \"{}\": inbound queue full for 30s, data frame dropped", id));
  EXPECT_TRUE(Eventually([&] { return ClosedLogs() == 1; }, 2s));

  auto pong = conn_->NextWhere([&](const protocol::Envelope& e) { return e.id == ping_id; }, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_FALSE(pong->error);
}

}  // namespace
}  // namespace halvo::e2e
