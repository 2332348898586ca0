// The real agent executable against a control plane that sends faster, or
// reads slower, than the agent's work goes: nothing is dropped, and replies
// do not wait behind transfers.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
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
#include "protocol/fs_records.h"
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

// The open frame of a download of path as stream id.
protocol::Envelope DownloadOpen(const std::string& id, const std::filesystem::path& path) {
  protocol::Envelope open;
  open.type = protocol::kTypeStream;
  open.id = id;
  open.op = protocol::kOpOpen;
  open.method = "fs.download";
  open.payload = json::RawJson{fmt::format(R"({{"path":"{}"}})", path.string())};
  return open;
}

// A field of /proc/<pid>/status in MiB: "VmRSS" now, "VmHWM" the peak.
double StatusMiB(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024;
    }
  }
  return 0;
}

// Sanitizers keep freed memory in quarantine and shadow every byte: there
// the agent's resident memory says nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif
#else
constexpr bool kMemoryTells = true;
#endif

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

TEST_F(BackpressureTest, LargeReadsForAControlPlaneThatPausesHoldTheReplyBudgetAndArriveWhole) {
  // Eight reads of 24 MiB each (32 MiB as text) while the control plane
  // reads nothing: built all at once they would hold over 500 MiB; the
  // reply budget lets two be built at a time, the others wait with nothing
  // built. Once the control plane reads again every answer arrives, each
  // with the file's bytes.
  constexpr int kReads = 8;
  constexpr std::size_t kSize = 24 * 1024 * 1024;
  std::string data;
  for (int i = 0; data.size() < kSize; ++i) data += Piece(i, 64 * 1024);
  data.resize(kSize);
  const auto file = dir_.Path() / "big.bin";
  WriteFile(file, data);
  const pid_t pid = agent_->Process().Pid();
  ASSERT_TRUE(conn_->Call("ping", {}, 10s));
  const double idle = StatusMiB(pid, "VmRSS");

  conn_->PauseReading();
  std::vector<std::string> ids;
  for (int i = 0; i < kReads; ++i) {
    protocol::Envelope req;
    req.type = protocol::kTypeReq;
    req.id = ids.emplace_back(conn_->NewID());
    req.method = "fs.read";
    req.payload = json::RawJson{fmt::format(R"({{"path":"{}","maxBytes":{}}})", file.string(), kSize)};
    ASSERT_TRUE(conn_->Send(req));
  }
  // Long enough for every read to have been built if nothing held it back,
  // short of the write deadline.
  std::this_thread::sleep_for(5s);
  const double peak = StatusMiB(pid, "VmHWM") - idle;
  conn_->ResumeReading();
  for (const auto& id : ids) {
    auto resp = conn_->NextWhere([&](const protocol::Envelope& e) { return e.id == id; }, 60s);
    ASSERT_TRUE(resp) << id << ": " << resp.error().Message();
    ASSERT_FALSE(resp->error) << resp->error->message;
    auto read = protocol::Decode<protocol::FSReadResult>(resp->payload);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->size, static_cast<std::int64_t>(kSize));
    EXPECT_FALSE(read->truncated);
    EXPECT_TRUE(read->content.data == data) << id << ": the content differs";
  }
  EXPECT_FALSE(conn_->Closed());
  // The budget (64 MiB), two replies in the writer's buffers and two being
  // built: about 250 MiB at most.
  if (kMemoryTells) {
    EXPECT_LT(peak, 300) << "the agent grew by " << peak << " MiB";
  }
  RecordProperty("agent_growth_mib", static_cast<int>(peak));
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
// upgrade, welcomes the agent, sends what the test gives it (never waiting
// for the agent to take it: what the socket does not take waits), answers
// pings, and keeps every envelope it has read, their data only if asked to.
// It can also flood the agent with WebSocket pings or "ping" requests,
// which it counts the answers of rather than keep them.
class PacedPlane {
 public:
  enum class Flood { kPings, kPingRequests };

  explicit PacedPlane(std::size_t bytes_per_s, bool keep_data = false) : rate_(bytes_per_s), keep_data_(keep_data) {
    auto server = testsupport::LoopbackServer::Start({}, [this](testsupport::ServerConn& conn) { Serve(conn); });
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
  }
  ~PacedPlane() {
    stop_ = true;
    server_.reset();
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}", server_->Port()); }

  // 0: reads nothing, as a control plane that has stopped reading.
  void SetRate(std::size_t bytes_per_s) { rate_ = bytes_per_s; }
  void Send(const protocol::Envelope& env) {
    std::lock_guard lock(mu_);
    outbox_ += ServerFrame(0x81, protocol::EncodeEnvelope(env));
  }
  // Sends n pings (of 125 bytes each) or n "ping" requests, as fast as the
  // socket takes them.
  void StartFlood(Flood kind, std::size_t n) {
    std::lock_guard lock(mu_);
    flood_ = kind;
    flood_left_ = n;
  }
  std::size_t FloodLeft() {
    std::lock_guard lock(mu_);
    return flood_left_;
  }
  // Pongs, and answers to the flood's requests, read so far.
  std::size_t FloodAnswers() {
    std::lock_guard lock(mu_);
    return flood_answers_;
  }
  bool Closed() const { return closed_; }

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
  // Every envelope read so far for which pred holds, in order.
  std::vector<protocol::Envelope> Read(const std::function<bool(const protocol::Envelope&)>& pred) {
    std::lock_guard lock(mu_);
    std::vector<protocol::Envelope> out;
    for (const auto& [env, when] : inbox_) {
      if (pred(env)) out.push_back(env);
    }
    return out;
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

  // Under mu_: the next frames of a flood, up to about bytes.
  void FillFlood(std::string& out, std::size_t bytes) {
    static const std::string kPingPayload(125, 'p');
    while (flood_left_ > 0 && out.size() < bytes) {
      if (flood_ == Flood::kPings) {
        out += ServerFrame(0x89, kPingPayload);
      } else {
        out += ServerFrame(0x81, fmt::format(R"({{"type":"req","id":"flood-{}","method":"ping"}})", flood_left_));
      }
      --flood_left_;
    }
  }

  void Serve(testsupport::ServerConn& conn) {
    struct Closing {
      std::atomic<bool>& closed;
      ~Closing() { closed = true; }
    } closing{closed_};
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
    std::string unsent;
    bool welcomed = false;
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        unsent += outbox_;
        outbox_.clear();
        FillFlood(unsent, 1 << 20);
      }
      while (!unsent.empty()) {
        const ssize_t n = ::send(conn.Fd(), unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          unsent.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return;
      }
      std::this_thread::sleep_for(10ms);
      for (std::size_t budget = rate_ / 100; budget > 0;) {
        const long n = conn.ReadNow(chunk.data(), std::min(chunk.size(), budget));
        if (n == 0) return;
        if (n < 0) break;
        budget -= static_cast<std::size_t>(n);
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      std::size_t used = 0;
      while (auto head = net::ReadFrameHead(std::string_view(buf).substr(used))) {
        const std::size_t total = head->size + head->payload_size;
        if (buf.size() - used < total) break;
        std::string payload = buf.substr(used + head->size, head->payload_size);
        std::uint32_t key;
        std::memcpy(&key, buf.data() + used + head->size - 4, 4);
        net::MaskInPlace(payload.data(), payload.size(), key);
        used += total;
        if (head->opcode == net::kOpPing) {
          std::lock_guard lock(mu_);
          outbox_ += ServerFrame(0x8A, payload);
          continue;
        }
        if (head->opcode == net::kOpPong) {
          std::lock_guard lock(mu_);
          ++flood_answers_;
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
        if (env->id.starts_with("flood-")) {
          std::lock_guard lock(mu_);
          ++flood_answers_;
          continue;
        }
        if (!keep_data_) env->data.data.clear();  // only the envelopes' heads are looked at
        std::lock_guard lock(mu_);
        inbox_.emplace_back(std::move(*env), Clock::now());
        cv_.notify_all();
      }
      buf.erase(0, used);
    }
  }

  std::atomic<std::size_t> rate_;
  const bool keep_data_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outbox_;                                                   // guarded by mu_
  std::vector<std::pair<protocol::Envelope, Clock::time_point>> inbox_;  // guarded by mu_
  Flood flood_ = Flood::kPings;                                          // guarded by mu_
  std::size_t flood_left_ = 0;                                           // guarded by mu_
  std::size_t flood_answers_ = 0;                                        // guarded by mu_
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

  plane.Send(DownloadOpen("d1", big));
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

TEST(BackpressureSlowLinkTest, ControlPlaneReadingAt40KBPerSecondGetsAWholeDownload) {
  // 6 MiB (8.4 MB as text) to a control plane that reads 40 KB/s, a slow
  // satellite or mobile link: no message takes the agent longer than the
  // write deadline, and the download, three and a half minutes of it,
  // arrives whole on the session it started on.
  TempDir dir;
  const auto file = dir.Path() / "six.bin";
  std::string data;
  for (int i = 0; data.size() < 6 * 1024 * 1024; ++i) data += Piece(i, 64 * 1024);
  WriteFile(file, data);
  PacedPlane plane(40'000, /*keep_data=*/true);
  auto agent = AgentProcess::Start(dir.Path(), plane.URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(plane.WaitFor([](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }, 20s));

  plane.Send(DownloadOpen("d1", file));
  auto of_d1 = [](const protocol::Envelope& e) { return e.type == protocol::kTypeStream && e.id == "d1"; };
  ASSERT_TRUE(plane.WaitFor([&](const protocol::Envelope& e) { return of_d1(e) && e.op == protocol::kOpClose; }, 400s))
      << "the download did not end\n"
      << agent->Dump();
  std::string got;
  for (const auto& frame : plane.Read(of_d1)) {
    if (frame.op == protocol::kOpData) got += frame.data.data;
    if (frame.op == protocol::kOpClose) {
      EXPECT_FALSE(frame.error) << frame.error->message;
    }
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes differ";
  EXPECT_FALSE(plane.Closed()) << "the session was dropped";
  ASSERT_TRUE(agent->Stop(SIGTERM, 10s));
  EXPECT_FALSE(agent->WaitLog("control-plane connection lost", 0s)) << "the session was dropped\n" << agent->Dump();
}

TEST(BackpressureFloodTest, ControlPlaneThatFloodsAndDoesNotReadIsAnsweredOnceItReads) {
  // The control plane sends pings, or "ping" requests, as fast as the
  // socket takes them and reads nothing. The agent answers them until its
  // answers back up and then reads no further: the rest waits in the
  // sockets, not in the agent. Once the control plane reads again every
  // one is answered and the session goes on.
  struct Case {
    const char* name;
    PacedPlane::Flood flood;
    std::size_t n;
  };
  const Case cases[] = {
      {"WebSocket pings", PacedPlane::Flood::kPings, 500'000},  // 64 MB of pongs
      {"ping requests", PacedPlane::Flood::kPingRequests, 300'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PacedPlane plane(200'000'000);
    auto agent = AgentProcess::Start(dir.Path(), plane.URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    ASSERT_TRUE(plane.WaitFor([](const protocol::Envelope& e) { return e.type == protocol::kTypeHeartbeat; }, 20s));
    const pid_t pid = agent->Process().Pid();
    const double idle = StatusMiB(pid, "VmRSS");

    plane.SetRate(0);
    plane.StartFlood(c.flood, c.n);
    // The flood stops moving once the agent reads no more: the bytes left
    // wait in the plane. Well before the write deadline.
    std::this_thread::sleep_for(5s);
    EXPECT_GT(plane.FloodLeft(), 0u) << "the agent took the whole flood without its answers being read";
    const double peak = StatusMiB(pid, "VmHWM") - idle;
    if (kMemoryTells) {
      EXPECT_LT(peak, 64) << "the agent grew by " << peak << " MiB";
    }
    RecordProperty(c.flood == PacedPlane::Flood::kPings ? "pings_growth_mib" : "requests_growth_mib",
                   static_cast<int>(peak));

    plane.SetRate(200'000'000);
    EXPECT_TRUE(Eventually([&] { return plane.FloodAnswers() == c.n; }, 120s))
        << plane.FloodAnswers() << " of " << c.n << " answered";
    EXPECT_FALSE(plane.Closed());
    protocol::Envelope ping;
    ping.type = protocol::kTypeReq;
    ping.id = "after";
    ping.method = "ping";
    plane.Send(ping);
    EXPECT_TRUE(plane.WaitFor([](const protocol::Envelope& e) { return e.id == "after"; }, 10s));
    ASSERT_TRUE(agent->Stop(SIGTERM, 10s));
  }
}

}  // namespace
}  // namespace halvo::e2e
