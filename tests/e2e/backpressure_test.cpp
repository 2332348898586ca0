// The real agent executable against a control plane that sends faster, or
// reads slower, than the agent's work goes: nothing is dropped, and replies
// do not wait behind transfers.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "net/net_fixture.h"
#include "net/ws_frame.h"
#include "protocol/envelope.h"
#include "support/loopback_server.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;

class BackpressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    auto conn = plane_->NextAgent(10s);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = *conn;
  }

  TempDir dir_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<controlplane::AgentConn> conn_;
};

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Bytes that differ from piece to piece, so that a lost or repeated piece
// shows in the file.
std::string Piece(int i, std::size_t size) {
  std::string p(size, static_cast<char>('a' + i % 26));
  const std::string mark = fmt::format("<{}>", i);
  p.replace(0, mark.size(), mark);
  return p;
}

TEST_F(BackpressureTest, UploadSentFasterThanItIsWrittenArrivesWhole) {
  // The control plane queues all of 96 MiB at once, far beyond the 16 MiB
  // a stream may hold: the agent reads as fast as it writes, and the file
  // holds every byte in order.
  constexpr int kPieces = 384;
  constexpr std::size_t kPiece = 256 * 1024;
  const auto target = dir_.Path() / "up" / "big.bin";
  auto id = conn_->OpenStream("fs.upload", json::RawJson{fmt::format(R"({{"path":"{}"}})", target.string())});
  ASSERT_TRUE(id) << id.error().Message();
  for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(conn_->SendData(*id, Piece(i, kPiece)));
  ASSERT_TRUE(conn_->SendCtrl(*id, json::RawJson{R"({"eof":true})"}));
  auto close = conn_->NextFrame(*id, 120s);
  ASSERT_TRUE(close) << close.error().Message();
  EXPECT_EQ(close->op, protocol::kOpClose);
  ASSERT_FALSE(close->error) << close->error->message;
  const std::string got = ReadFile(target);
  ASSERT_EQ(got.size(), kPieces * kPiece);
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(std::string_view(got).substr(i * kPiece, kPiece) == Piece(i, kPiece)) << "piece " << i;
  }
}

TEST(BackpressureTaskBoundTest, HeartbeatsAndCallsGoOnWith520UploadsOpen) {
  // 520 uploads take every task streams may have (480 of 512; the rest are
  // refused as before): heartbeats keep their interval, and a
  // "runtime.list" and a "ping" are answered.
  TempDir dir;
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL(), {"HALVO_AGENT_HEARTBEAT_INTERVAL=1s"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  constexpr int kUploads = 520;
  std::vector<std::string> ids;
  for (int i = 0; i < kUploads; ++i) {
    auto id = (*conn)->OpenStream("fs.upload",
                                  json::RawJson{fmt::format(R"({{"path":"{}/up/{}.bin"}})", dir.Path().string(), i)});
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(*id);
  }
  int refused = 0;
  for (int i = 0; i < kUploads - 480; ++i) {
    auto close = (*conn)->NextWhere([](const protocol::Envelope& e) { return e.op == protocol::kOpClose; }, 20s);
    ASSERT_TRUE(close) << "after " << refused << " refusals: " << close.error().Message();
    ASSERT_TRUE(close->error);
    EXPECT_EQ(close->error->message, "agent: start stream: too many tasks in flight (limit 512)");
    ++refused;
  }

  const std::size_t beats = (*conn)->HeartbeatTimes().size();
  auto list = (*conn)->Call("runtime.list", {}, 20s);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->error) << list->error->message;
  auto pong = (*conn)->Call("ping", {}, 5s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_FALSE(pong->error);
  ASSERT_TRUE(Eventually([&] { return (*conn)->HeartbeatTimes().size() >= beats + 5; }, 15s));
  const auto times = (*conn)->HeartbeatTimes();
  for (std::size_t i = beats + 1; i < times.size(); ++i) {
    EXPECT_LT(times[i] - times[i - 1], 3s) << "heartbeat " << i << " came late";
  }
  for (const auto& id : ids) (void)(*conn)->CloseStream(id);
}

// A control plane on a raw socket that reads at a set pace, with a receive
// buffer small enough that the pace reaches the agent: it answers the
// upgrade, welcomes the agent, sends what the test gives it, answers pings,
// and keeps every envelope it has read.
class PacedPlane {
 public:
  explicit PacedPlane(std::size_t bytes_per_s) : rate_(bytes_per_s) {
    auto server = testsupport::LoopbackServer::Start({}, [this](testsupport::ServerConn& conn) { Serve(conn); });
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
  }
  ~PacedPlane() {
    stop_ = true;
    server_.reset();
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}", server_->Port()); }

  void Send(const protocol::Envelope& env) {
    std::lock_guard lock(mu_);
    outbox_ += ServerFrame(0x81, protocol::EncodeEnvelope(env));
  }
  // The first envelope read for which pred holds, and when it was read.
  std::optional<Clock::time_point> WaitFor(const std::function<bool(const protocol::Envelope&)>& pred,
                                           Duration timeout) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [env, when] : inbox_) {
        if (pred(env)) at = when;
      }
      return at.has_value();
    });
    return at;
  }

 private:
  static std::string ServerFrame(unsigned char first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(126);
      for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    } else {
      out.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    return out.append(payload);
  }

  void Serve(testsupport::ServerConn& conn) {
    std::string buf;
    auto header = testsupport::ReadHTTPHeader(conn, buf);
    if (!header) return;
    const int rcvbuf = 128 * 1024;
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!conn.Write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: {}\r\n\r\n",
                                net::AcceptKey(testsupport::HeaderValue(*header, "Sec-WebSocket-Key"))))) {
      return;
    }
    std::vector<char> chunk(1 << 20);
    bool welcomed = false;
    while (!stop_) {
      std::string out;
      {
        std::lock_guard lock(mu_);
        out.swap(outbox_);
      }
      if (!out.empty() && !conn.Write(out)) return;
      std::this_thread::sleep_for(10ms);
      const long n = conn.ReadNow(chunk.data(), std::min(chunk.size(), rate_ / 100));
      if (n == 0) return;
      if (n > 0) buf.append(chunk.data(), static_cast<std::size_t>(n));
      while (auto head = net::ReadFrameHead(buf)) {
        const std::size_t total = head->size + head->payload_size;
        if (buf.size() < total) break;
        std::string payload = buf.substr(head->size, head->payload_size);
        std::uint32_t key;
        std::memcpy(&key, buf.data() + head->size - 4, 4);
        net::MaskInPlace(payload.data(), payload.size(), key);
        buf.erase(0, total);
        if (head->opcode == net::kOpPing) {
          std::lock_guard lock(mu_);
          outbox_ += ServerFrame(0x8A, payload);
          continue;
        }
        auto env = protocol::DecodeEnvelope(payload);
        if (!env) continue;
        if (!welcomed) {
          welcomed = true;
          std::lock_guard lock(mu_);
          outbox_ += ServerFrame(0x81, R"({"v":1,"type":"welcome","payload":{"serverId":"paced"}})");
          continue;
        }
        env->data.data.clear();  // only the envelopes' heads are looked at
        std::lock_guard lock(mu_);
        inbox_.emplace_back(std::move(*env), Clock::now());
        cv_.notify_all();
      }
    }
  }

  const std::size_t rate_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outbox_;                                                   // guarded by mu_
  std::vector<std::pair<protocol::Envelope, Clock::time_point>> inbox_;  // guarded by mu_
  std::unique_ptr<testsupport::LoopbackServer> server_;
};

TEST(BackpressureSlowReaderTest, LargeReplyIsNotStarvedByADownloadToASlowReader) {
  // A download streams to a control plane that reads 2 MB/s; a 1.5 MiB
  // fs.read asked for 3 s in is answered within 5 s, not once the queued
  // pieces of the download have drained.
  TempDir dir;
  const auto big = dir.Path() / "big.bin";
  {
    std::string data;
    for (int i = 0; i < 256; ++i) data += Piece(i, 256 * 1024);
    WriteFile(big, data);
  }
  const auto small = dir.Path() / "small.bin";
  WriteFile(small, std::string(1536 * 1024, 's'));

  PacedPlane plane(2'000'000);
  auto agent = AgentProcess::Start(dir.Path(), plane.URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto is = [](const char* type, const char* id) {
    return [=](const protocol::Envelope& e) { return e.type.str() == type && e.id == id; };
  };
  ASSERT_TRUE(plane.WaitFor([](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }, 20s));

  protocol::Envelope open;
  open.type = protocol::kTypeStream;
  open.id = "d1";
  open.op = protocol::kOpOpen;
  open.method = "fs.download";
  open.payload = json::RawJson{fmt::format(R"({{"path":"{}"}})", big.string())};
  plane.Send(open);
  ASSERT_TRUE(plane.WaitFor(is("stream", "d1"), 10s)) << "the download did not start";
  std::this_thread::sleep_for(3s);  // the download fills every queue on the way

  protocol::Envelope read;
  read.type = protocol::kTypeReq;
  read.id = "r1";
  read.method = "fs.read";
  read.payload = json::RawJson{fmt::format(R"({{"path":"{}"}})", small.string())};
  const auto asked = Clock::now();
  plane.Send(read);
  auto answered = plane.WaitFor(is("resp", "r1"), 120s);
  ASSERT_TRUE(answered) << "no answer";
  EXPECT_LT(*answered - asked, 5s) << "answered after " << std::chrono::duration<double>(*answered - asked).count()
                                   << " s";
  ASSERT_TRUE(agent->Stop(SIGTERM, 10s));
}

}  // namespace
}  // namespace halvo::e2e
