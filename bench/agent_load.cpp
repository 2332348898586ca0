// Drives the real halvo-agent over loopback and prints what it costs:
//   - "ping" calls per second and p50/p99 latency with 1 and 64 calls in
//     flight, pipelined over the one connection by one thread;
//   - the same load against a bare echo peer (one thread answering every
//     request as it arrives), and the agent/echo ratio;
//   - the same load against a null peer that answers with a pre-encoded
//     frame without reading the request: what the load generator manages on
//     its own, which must stay well above both figures for them to mean
//     anything;
//   - the agent's resident memory and threads when idle and connected;
//   - the agent's CPU time per heartbeat (heartbeat every second, nothing else
//     to do, measured from /proc over a quiet window).
//
// The load generator plays the control plane: it listens, upgrades the
// agent's (or a peer's) connection, takes the hello, sends the welcome, and
// from then on moves raw WebSocket frames with plain socket calls. Requests
// are encoded once per slot; a reply is matched to its slot by the digits of
// its id, and the slot's request goes out again at once. Everything that is
// ready to send goes out in one write, everything that has arrived is taken
// in one read.
//
// Usage: agent_load [path/to/halvo-agent] [seconds per run, default 3]
//                   [--heartbeat-only]
// The last leaves out the ping loads: what a profiler attached to the agent
// (or a wrapper script given as the agent) needs to see one beat's work.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "core/time.h"
#include "process_figures.h"
#include "protocol/envelope.h"
#include "protocol/session_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"
#include "ws_frames.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using halvo::Clock;
using halvo::Duration;
using halvo::bench::AppendFrame;

struct LoadResult {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};

// One upgraded connection, moved byte-wise on a blocking socket.
class RawConn {
 public:
  RawConn(int fd, bool client) : sock_(fd, client) {}

  // What the next Flush sends.
  std::string out;

  bool Flush() {
    const bool sent = sock_.SendAll(out);
    out.clear();
    return sent;
  }

  // Waits at most `timeout` for bytes and takes all that have arrived.
  enum class Got { kData, kTimeout, kClosed };
  Got Fill(Duration timeout) {
    pollfd p{.fd = sock_.Fd(), .events = POLLIN, .revents = 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000)));
    if (r == 0) return Got::kTimeout;
    if (r < 0) return errno == EINTR ? Got::kTimeout : Got::kClosed;
    const ssize_t n = ::recv(sock_.Fd(), chunk_.data(), chunk_.size(), 0);
    if (n <= 0) return Got::kClosed;
    in_.append(chunk_.data(), static_cast<std::size_t>(n));
    return Got::kData;
  }

  // Hands every whole message received so far to on_message, answers pings
  // (into `out`), and returns false once the peer has sent a close frame.
  template <class F>
  bool Drain(F&& on_message) {
    std::size_t pos = 0;
    bool open = true;
    while (auto f = halvo::bench::NextFrame(in_, pos)) {
      switch (f->opcode) {
        case halvo::bench::kOpPing: AppendFrame(out, halvo::bench::kOpPong, f->payload, sock_.Client()); break;
        case halvo::bench::kOpClose: open = false; break;
        case halvo::bench::kOpText:
        case halvo::bench::kOpBinary:
        case halvo::bench::kOpContinuation:
          if (f->fin && partial_.empty()) {
            on_message(f->payload);
          } else {
            partial_.append(f->payload);
            if (f->fin) {
              on_message(std::string_view(partial_));
              partial_.clear();
            }
          }
          break;
        default: break;
      }
    }
    in_.erase(0, pos);
    return open;
  }

  // Waits for one whole message, for at most `timeout`.
  std::optional<std::string> ReadMessage(Duration timeout) {
    const auto until = Clock::now() + timeout;
    std::optional<std::string> got;
    while (!got) {
      if (!Drain([&](std::string_view m) {
            if (!got) got = std::string(m);
          })) {
        return std::nullopt;
      }
      if (got) break;
      const auto now = Clock::now();
      if (now >= until || Fill(until - now) != Got::kData) return std::nullopt;
    }
    (void)Flush();
    return got;
  }

  void Send(std::string_view message) {
    AppendFrame(out, halvo::bench::kOpText, message, sock_.Client());
    (void)Flush();
  }

  void Shutdown() { ::shutdown(sock_.Fd(), SHUT_RDWR); }

 private:
  halvo::bench::RawSocket sock_;
  std::vector<char> chunk_ = std::vector<char>(256 * 1024);
  std::string in_;
  std::string partial_;
};

// The request of slot k: its id has the same length for every slot, so that
// it sits at the same offset in every request.
std::string PingRequest(int slot) {
  halvo::protocol::Envelope env;
  env.type = halvo::protocol::kTypeReq;
  env.id = fmt::format("c{:05}", slot);
  env.method = "ping";
  return halvo::protocol::EncodeEnvelope(env);
}

// What the agent answers to a ping, for the peers that stand in for it.
std::string PongReply(std::string_view id) {
  halvo::protocol::Envelope env;
  env.type = halvo::protocol::kTypeResp;
  env.id = std::string(id);
  env.payload.text = "{\"pong\":\"" + halvo::FormatRFC3339(halvo::Time::NowLocal()) + "\"}";
  return halvo::protocol::EncodeEnvelope(env);
}

// The id of a response, or -1 for any other message.
int ReplySlot(std::string_view m) {
  if (m.find("\"type\":\"resp\"") == std::string_view::npos) return -1;
  const auto at = m.find("\"id\":\"c");
  if (at == std::string_view::npos) return -1;
  int slot = 0;
  for (std::size_t i = at + 7; i < m.size() && m[i] != '"'; ++i) {
    if (m[i] < '0' || m[i] > '9') return -1;
    slot = slot * 10 + (m[i] - '0');
  }
  return slot;
}

// The control plane's side of a load run.
class Generator {
 public:
  Generator() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the next connection, upgrades it, takes the hello and sends
  // a welcome asking for the given heartbeat interval.
  bool AcceptPeer(Duration timeout, std::int64_t heartbeat_seconds) {
    conn_.reset();
    pollfd p{.fd = acceptor_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) != 1) {
      return false;
    }
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(io_);
    acceptor_.accept(ws.next_layer(), ec);
    if (ec) return false;
    // The peer sends nothing before the upgrade is answered, so nothing is
    // left in Beast's buffer when the socket leaves it.
    ws.accept(ec);
    if (ec) return false;
    conn_ = std::make_unique<RawConn>(ws.next_layer().release(), false);
    if (!conn_->ReadMessage(10s)) return false;
    halvo::protocol::Welcome welcome{.server_id = "agent-load", .heartbeat_seconds = heartbeat_seconds};
    auto env = halvo::protocol::Marshal(halvo::protocol::kTypeWelcome, "", welcome);
    conn_->Send(halvo::protocol::EncodeEnvelope(*env));
    return true;
  }

  // Keeps `in_flight` pings outstanding for `window`, then waits for the
  // ones still out.
  LoadResult Run(int in_flight, Duration window) {
    std::vector<std::string> frames(static_cast<std::size_t>(in_flight));
    for (int k = 0; k < in_flight; ++k) AppendFrame(frames[k], halvo::bench::kOpText, PingRequest(k), false);
    std::vector<Clock::time_point> sent(frames.size());
    std::vector<double> lat;
    lat.reserve(1 << 20);
    LoadResult r;

    const auto start = Clock::now();
    const auto until = start + window;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      conn_->out += frames[k];
      sent[k] = start;
    }
    std::size_t outstanding = frames.size();
    while (outstanding > 0) {
      if (!conn_->Flush()) break;
      const auto got = conn_->Fill(until + 10s - Clock::now());
      if (got != RawConn::Got::kData) break;
      const auto now = Clock::now();
      const bool open = conn_->Drain([&](std::string_view m) {
        const int slot = ReplySlot(m);
        if (slot < 0 || slot >= in_flight) return;
        const auto k = static_cast<std::size_t>(slot);
        if (m.find("\"error\"") != std::string_view::npos) ++r.failures;
        if (now >= until) {
          --outstanding;
          return;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(now - sent[k]).count());
        conn_->out += frames[k];
        sent[k] = now;
      });
      if (!open) break;
    }
    r.failures += outstanding;
    if (lat.empty()) return r;
    std::sort(lat.begin(), lat.end());
    r.calls_per_second = static_cast<double>(lat.size()) / std::chrono::duration<double>(window).count();
    r.p50_us = lat[lat.size() / 2];
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return r;
  }

  void ClosePeer() {
    if (conn_) conn_->Shutdown();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<RawConn> conn_;
};

// Dials the generator as an agent would: upgrade, hello, welcome.
std::unique_ptr<RawConn> DialPeer(std::uint16_t port) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  ws.handshake("127.0.0.1", "/api/v1/agents/ws", ec);
  if (ec) return nullptr;
  auto conn = std::make_unique<RawConn>(ws.next_layer().release(), true);
  auto hello = halvo::protocol::Marshal(halvo::protocol::kTypeHello, "", halvo::protocol::Hello{});
  conn->Send(halvo::protocol::EncodeEnvelope(*hello));
  if (!conn->ReadMessage(10s)) return nullptr;
  return conn;
}

// Answers every request the way the agent answers a ping: its id, the local
// time. What arrived together is answered with one write.
void EchoPeer(RawConn& conn) {
  for (;;) {
    const auto got = conn.Fill(1s);
    if (got == RawConn::Got::kClosed) return;
    const bool open = conn.Drain([&](std::string_view m) {
      if (m.find("\"type\":\"req\"") == std::string_view::npos) return;
      const auto at = m.find("\"id\":\"");
      if (at == std::string_view::npos) return;
      const auto end = m.find('"', at + 6);
      if (end == std::string_view::npos) return;
      AppendFrame(conn.out, halvo::bench::kOpText, PongReply(m.substr(at + 6, end - at - 6)), true);
    });
    if (!open || !conn.Flush()) return;
  }
}

// Answers every message with the same pre-encoded frame, only the request's
// id copied in from where the generator puts it: no parsing, no encoding.
void NullPeer(RawConn& conn) {
  const std::string request = PingRequest(0);
  const std::string id0 = "c00000";
  const std::size_t request_id_at = request.find(id0);
  std::string frame;
  AppendFrame(frame, halvo::bench::kOpText, PongReply(id0), true);
  const std::size_t reply_id_at = frame.find(id0);
  for (;;) {
    const auto got = conn.Fill(1s);
    if (got == RawConn::Got::kClosed) return;
    const bool open = conn.Drain([&](std::string_view m) {
      if (m.size() != request.size()) return;
      m.copy(frame.data() + reply_id_at, id0.size(), request_id_at);
      conn.out += frame;
    });
    if (!open || !conn.Flush()) return;
  }
}

// Load against a peer running on a thread of this process.
std::pair<LoadResult, LoadResult> PeerLoad(Generator& gen, void (*peer)(RawConn&), Duration window) {
  std::unique_ptr<RawConn> conn;
  std::thread dialer([&] { conn = DialPeer(gen.Port()); });
  const bool accepted = gen.AcceptPeer(10s, 60);
  dialer.join();
  if (!accepted || !conn) {
    fmt::print(stderr, "peer did not connect\n");
    std::exit(1);
  }
  std::thread runner([&] { peer(*conn); });
  const auto one = gen.Run(1, window);
  const auto many = gen.Run(64, window);
  gen.ClosePeer();
  runner.join();
  return {one, many};
}

// CPU time of a process's live threads, in seconds, from the scheduler's
// nanosecond counters (/proc/<pid>/stat counts in 10 ms ticks, far too
// coarse for a heartbeat).
double CpuSeconds(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu_ns = 0;
    if (in >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

// Context switches of a process's live threads, voluntary or not: each
// hand-over between the agent's threads (a task started, an answer
// awaited, a frame queued for the writer) costs two, and on a virtual
// machine a cross-CPU wake-up is much of a beat's CPU time. Steadier than
// the CPU time on a shared machine.
std::uint64_t ContextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// CPU time of the processes a process has started and reaped (cutime and
// cstime), in seconds: what a heartbeat's provider probes (the Docker CLI,
// systemctl) cost beside the agent's own threads. Ticks of 10 ms are fine
// here: each probe costs several.
double ReapedChildrenCpuSeconds(pid_t pid) { return bench::StatSeconds(pid, 16, 17); }

void Print(const char* what, const LoadResult& r) {
  fmt::print("{:<28} {:>10.0f} calls/s   p50 {:>8.1f} us   p99 {:>8.1f} us   failures {}\n", what, r.calls_per_second,
             r.p50_us, r.p99_us, r.failures);
}

// The ping loads against the agent and the two peers, and the idle agent's
// memory and threads. Returns false when a run could not start.
bool PingFigures(const std::string& agent, Duration window) {
  // Finished task threads linger this long for reuse; the idle figures are
  // taken once the ones the start-up and the first heartbeat used are gone.
  constexpr Duration kTaskLinger = 10s;

  Generator gen;
  auto child = halvo::testsupport::ChildProcess::Start(
      agent, {}, halvo::bench::AgentEnv(fmt::format("ws://127.0.0.1:{}", gen.Port()), "/tmp/halvo-agent-bench"));
  if (!child) {
    fmt::print(stderr, "start {}: {}\n", agent, child.error().Message());
    return false;
  }
  if (!gen.AcceptPeer(10s, 60)) {
    fmt::print(stderr, "agent did not connect\n");
    return false;
  }
  std::this_thread::sleep_for(kTaskLinger + 2s);
  const auto rss_idle = bench::StatusField(child->Pid(), "VmRSS");
  const auto threads_idle = bench::StatusField(child->Pid(), "Threads");

  const auto agent1 = gen.Run(1, window);
  const auto agent64 = gen.Run(64, window);
  const auto rss_loaded = bench::StatusField(child->Pid(), "VmRSS");
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);

  const auto [echo1, echo64] = PeerLoad(gen, EchoPeer, window);
  const auto [null1, null64] = PeerLoad(gen, NullPeer, window);

  fmt::print("ping over loopback, pipelined on one connection, {} s per run\n",
             std::chrono::duration_cast<std::chrono::seconds>(window).count());
  Print("agent, 1 in flight", agent1);
  Print("agent, 64 in flight", agent64);
  Print("bare echo, 1 in flight", echo1);
  Print("bare echo, 64 in flight", echo64);
  Print("generator alone, 1", null1);
  Print("generator alone, 64", null64);
  fmt::print("agent/echo throughput ratio  1 in flight {:.2f}   64 in flight {:.2f}\n",
             agent1.calls_per_second / echo1.calls_per_second, agent64.calls_per_second / echo64.calls_per_second);
  fmt::print("ratio ping1 {:.2f}\nratio ping64 {:.2f}\n", agent1.calls_per_second / echo1.calls_per_second,
             agent64.calls_per_second / echo64.calls_per_second);
  fmt::print("agent resident memory        idle and connected {:.1f} MiB   after load {:.1f} MiB\n",
             static_cast<double>(rss_idle) / 1024.0, static_cast<double>(rss_loaded) / 1024.0);
  fmt::print("agent threads                idle and connected {} (once the first heartbeat's task thread has gone)\n",
             threads_idle);
  return true;
}

// Heartbeat cost: an agent whose only work is one heartbeat (and one
// keepalive ping) per second.
bool HeartbeatFigures(const std::string& agent, Duration window) {
  auto hb_agent = halvo::bench::StartConnectedAgent(agent, "/tmp/halvo-agent-bench", 1);
  if (!hb_agent) {
    fmt::print(stderr, "heartbeat agent: {}\n", hb_agent.error().Message());
    return false;
  }
  auto& conn = hb_agent->conn;
  auto& child = hb_agent->child;
  std::this_thread::sleep_for(2s);
  const auto beats_before = conn->HeartbeatTimes().size();
  const double cpu_before = CpuSeconds(child.Pid());
  const double children_before = ReapedChildrenCpuSeconds(child.Pid());
  const auto switches_before = ContextSwitches(child.Pid());
  std::this_thread::sleep_for(std::max<Duration>(window * 3, 10s));
  const double cpu_after = CpuSeconds(child.Pid());
  const double children_after = ReapedChildrenCpuSeconds(child.Pid());
  const auto switches_after = ContextSwitches(child.Pid());
  const auto beats = conn->HeartbeatTimes().size() - beats_before;
  hb_agent->Stop();

  fmt::print("agent CPU per heartbeat      {:.2f} ms ({} heartbeats, keepalive included)\n",
             beats ? (cpu_after - cpu_before) * 1000.0 / static_cast<double>(beats) : 0.0, beats);
  fmt::print("agent context switches, per beat {:.1f}\n",
             beats ? static_cast<double>(switches_after - switches_before) / static_cast<double>(beats) : 0.0);
  fmt::print("processes it starts, per beat {:.2f} ms CPU (the providers' probes)\n",
             beats ? (children_after - children_before) * 1000.0 / static_cast<double>(beats) : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const Duration window = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 3);
  const bool heartbeat_only = argc > 3 && std::string_view(argv[3]) == "--heartbeat-only";
  if (!heartbeat_only && !PingFigures(agent, window)) return 1;
  return HeartbeatFigures(agent, window) ? 0 : 1;
}
