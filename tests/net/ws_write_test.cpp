// The writer against a real peer: envelopes that were ready together and
// went out in shared socket writes arrive whole and in order, also when the
// peer reads slowly and also over TLS; and a peer that does not read holds
// the writer back instead of the batch growing without bound.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "net/net_fixture.h"
#include "net/ws_connection.h"
#include "protocol/envelope.h"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;

// The bytes of frame i: its number first, so that a frame in the wrong
// place names itself, then sizes from nothing to 150 kB, with now and then
// a megabyte, so that frames straddle socket writes and TLS records.
std::string Payload(int i) {
  std::size_t size = static_cast<std::size_t>(i) * 7919 % 150'000;
  if (i % 50 == 49) size += 1 << 20;
  std::string p = fmt::format("{:06}:", i);
  p.resize(p.size() + size, static_cast<char>('a' + i % 26));
  return p;
}

// Messages a test makes ready for the writer, as the session's send queue does.
class Source {
 public:
  void Push(const protocol::Envelope& env) {
    std::lock_guard lock(mu_);
    ready_.push_back(protocol::EncodeEnvelope(env));
  }
  bool Next(std::string& out) {
    std::lock_guard lock(mu_);
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  std::size_t Left() {
    std::lock_guard lock(mu_);
    return ready_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> ready_;
};

TEST(WsWrite, FramesQueuedTogetherArriveWholeAndInOrderAtASlowPeer) {
  constexpr int kFrames = 300;  // about 30 MB on the wire: far beyond the socket buffers
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    controlplane::Options opts;
    if (tls) {
      opts.tls_cert_file = TestCert().cert;
      opts.tls_key_file = TestCert().key;
    }
    auto plane = controlplane::ControlPlane::Start(opts);
    ASSERT_TRUE(plane) << plane.error().Message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto conn = WsConnection::Dial(
        ctx, DialOptions{.url = (*plane)->URL() + "/api/v1/agents/ws", .authorization = "Bearer " + opts.token});
    ASSERT_TRUE(conn) << conn.error().Message();

    Source source;
    (*conn)->StartWriting([&source](std::string& out) { return source.Next(out); });
    source.Push(*protocol::Marshal(protocol::kTypeHello, ""));
    (*conn)->Wake();
    auto agent = (*plane)->NextAgent(10s);
    ASSERT_TRUE(agent) << agent.error().Message();

    (*agent)->PauseReading();
    for (int i = 0; i < kFrames; ++i) {
      protocol::Envelope env;
      env.type = protocol::kTypeStream;
      env.id = "s1";
      env.op = protocol::kOpData;
      env.data.data = Payload(i);
      source.Push(env);
    }
    (*conn)->Wake();
    // The peer takes nothing for a while: the socket fills up, and the
    // writer stops taking messages rather than gathering all of them.
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(source.Left(), 0u) << "the writer took every message while the peer read nothing";

    (*agent)->ResumeReading();
    for (int i = 0; i < kFrames; ++i) {
      auto frame = (*agent)->NextFrame("s1", 20s);
      ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().Message();
      const std::string& got = frame->data.data;
      ASSERT_TRUE(got == Payload(i)) << "frame " << i << " arrived as " << got.substr(0, 7) << " with " << got.size()
                                     << " bytes";
    }
    EXPECT_EQ(source.Left(), 0u);
    EXPECT_FALSE((*agent)->Closed());
  }
}

}  // namespace
}  // namespace halvo::net
