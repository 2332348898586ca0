// The writer against a real peer: envelopes that were ready together and
// went out in shared socket writes arrive whole and in order, also when the
// peer reads slowly and also over TLS; and a peer that does not read holds
// the writer back instead of the batch growing without bound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "controlplane/controlplane.h"
#include "net/net_fixture.h"
#include "net/write_batcher.h"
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

// The layer under the batching layer, as a socket to a slow peer: each
// write takes at most `per_tick` bytes and completes a tick later; with
// per_tick 0 nothing moves at all.
class TrickleStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  explicit TrickleStream(boost::asio::io_context& io) : io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          const std::size_t n = std::min(boost::asio::buffer_size(bufs), per_tick);
          auto timer = std::make_shared<boost::asio::steady_timer>(io_, tick);
          timer->async_wait([this, timer, n, handler = std::move(handler)](boost::system::error_code) mutable {
            if (n == 0) {
              stuck_handler = [h = std::move(handler)]() mutable { h(boost::asio::error::operation_aborted, 0); };
              return;
            }
            moved += n;
            handler(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }

  std::size_t per_tick = 0;
  std::chrono::milliseconds tick{10};
  std::size_t moved = 0;
  std::function<void()> stuck_handler;  // a write that never moves, failed by the owner's close

 private:
  boost::asio::io_context& io_;
};

TEST(WriteBatcherDeadline, AWriteFailsWhenItMovesNothingForTheDeadlineNotWhenItIsSlow) {
  // At 100 kB/s a batch of 512 KiB takes five seconds, fifty times the
  // deadline of 100 ms, but every socket write moves bytes: it completes.
  // A write that moves nothing is stalled once the deadline has passed.
  boost::asio::io_context io;
  WriteBatcher<TrickleStream> batch{TrickleStream(io)};
  batch.SetDeadline(100ms);
  int stalled = 0;
  bool flushed = false;
  batch.SetHooks({.on_flushed = [&](boost::system::error_code ec) { flushed = !ec; },
                  .on_stalled =
                      [&] {
                        ++stalled;
                        if (batch.next_layer().stuck_handler) batch.next_layer().stuck_handler();
                      },
                  .on_backlog = nullptr,
                  .unacknowledged = nullptr});
  batch.next_layer().per_tick = 1000;
  batch.AppendFrames([](std::string& out) { out.append(std::string(512 * 1024, 'b')); });
  io.run();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(stalled, 0) << "a slow write that kept moving was stalled";
  EXPECT_EQ(batch.next_layer().moved, 512u * 1024);

  io.restart();
  batch.next_layer().per_tick = 0;
  const auto start = std::chrono::steady_clock::now();
  batch.AppendFrames([](std::string& out) { out.append("x"); });
  io.run();
  EXPECT_EQ(stalled, 1);
  EXPECT_FALSE(flushed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace halvo::net
