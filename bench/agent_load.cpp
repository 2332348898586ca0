// Drives the real halvo-agent over loopback and prints what it costs:
//   - "ping" calls per second and p50/p99 latency with 1 and 64 calls in flight;
//   - the same load against a bare WebSocket echo peer (a minimal client that
//     answers every request at once on one thread), and the agent/echo ratio;
//   - the agent's resident memory when idle and connected;
//   - the agent's CPU time per heartbeat (heartbeat every second, nothing else
//     to do, measured from /proc over a quiet window).
//
// Usage: agent_load [path/to/halvo-agent] [seconds per run, default 3]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/session_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::Duration;

struct LoadResult {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};

// Keeps `in_flight` callers busy for `window`, each issuing pings one after
// another on the same connection.
LoadResult pingLoad(halvo::controlplane::AgentConn& conn, int in_flight, Duration window) {
  std::vector<std::vector<double>> lat(in_flight);
  std::atomic<std::size_t> failures{0};
  const auto until = Clock::now() + window;
  std::vector<std::thread> callers;
  for (int i = 0; i < in_flight; ++i) {
    callers.emplace_back([&, i] {
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        auto resp = conn.Call("ping", {}, 10s);
        const auto t1 = Clock::now();
        if (!resp || resp->error) {
          ++failures;
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : callers) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.failures = failures;
  if (all.empty()) return r;
  r.calls_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(window).count();
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// The bare echo peer: dials like the agent, says hello, takes the welcome,
// then answers every request with a "resp" carrying a pong, on one thread.
void echoPeer(std::uint16_t port, std::string token, std::atomic<bool>& stop) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1", "/api/v1/agents/ws");
  ws.text(true);
  auto hello = halvo::protocol::Marshal(halvo::protocol::kTypeHello, "", halvo::protocol::Hello{});
  ws.write(boost::asio::buffer(halvo::protocol::EncodeEnvelope(*hello)));
  beast::flat_buffer buf;
  while (!stop) {
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (ec) return;
    auto env = halvo::protocol::DecodeEnvelope(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (!env || env->type != halvo::protocol::kTypeReq) continue;
    halvo::protocol::Envelope resp;
    resp.type = halvo::protocol::kTypeResp;
    resp.id = env->id;
    resp.payload.text = "{\"pong\":\"" + halvo::FormatRFC3339(halvo::Time::NowLocal()) + "\"}";
    ws.write(boost::asio::buffer(halvo::protocol::EncodeEnvelope(resp)), ec);
    if (ec) return;
  }
}

std::uint64_t rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// CPU time of a process's live threads, in seconds, from the scheduler's
// nanosecond counters (/proc/<pid>/stat counts in 10 ms ticks, far too
// coarse for a heartbeat).
double cpuSeconds(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu_ns = 0;
    if (in >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

void print(const char* what, const LoadResult& r) {
  fmt::print("{:<28} {:>10.0f} calls/s   p50 {:>8.1f} us   p99 {:>8.1f} us   failures {}\n", what,
             r.calls_per_second, r.p50_us, r.p99_us, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const Duration window = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 3);

  halvo::controlplane::Options opts;
  opts.token = "bench-token";
  opts.heartbeat_seconds = 60;
  opts.queue_heartbeats = false;
  auto cp = halvo::controlplane::ControlPlane::Start(opts);
  if (!cp) {
    fmt::print(stderr, "control plane: {}\n", cp.error().Message());
    return 1;
  }

  auto child = halvo::testsupport::ChildProcess::Start(
      agent, {}, {"HALVO_AGENT_SERVER_URL=" + (*cp)->URL(), "HALVO_AGENT_TOKEN=bench-token",
                  "HALVO_AGENT_LOG_LEVEL=warn", "HALVO_AGENT_DATA_DIR=/tmp/halvo-agent-bench", "PATH=/usr/bin:/bin"});
  if (!child) {
    fmt::print(stderr, "start {}: {}\n", agent, child.error().Message());
    return 1;
  }
  auto conn = (*cp)->NextAgent(10s);
  if (!conn) {
    fmt::print(stderr, "agent did not connect: {}\n", conn.error().Message());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const auto rss_idle = rssKiB(child->pid());

  const auto agent1 = pingLoad(**conn, 1, window);
  const auto agent64 = pingLoad(**conn, 64, window);
  const auto rss_loaded = rssKiB(child->pid());
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);

  std::atomic<bool> stop{false};
  std::thread peer(echoPeer, (*cp)->Port(), opts.token, std::ref(stop));
  auto echo_conn = (*cp)->NextAgent(10s);
  if (!echo_conn) {
    fmt::print(stderr, "echo peer did not connect: {}\n", echo_conn.error().Message());
    return 1;
  }
  const auto echo1 = pingLoad(**echo_conn, 1, window);
  const auto echo64 = pingLoad(**echo_conn, 64, window);
  stop = true;
  (*echo_conn)->Close();
  peer.join();

  // Heartbeat cost: an agent whose only work is one heartbeat (and one
  // keepalive ping) per second.
  halvo::controlplane::Options hb_opts = opts;
  hb_opts.heartbeat_seconds = 1;
  auto hb_cp = halvo::controlplane::ControlPlane::Start(hb_opts);
  auto hb_child = halvo::testsupport::ChildProcess::Start(
      agent, {}, {"HALVO_AGENT_SERVER_URL=" + (*hb_cp)->URL(), "HALVO_AGENT_TOKEN=bench-token",
                  "HALVO_AGENT_LOG_LEVEL=warn", "HALVO_AGENT_DATA_DIR=/tmp/halvo-agent-bench", "PATH=/usr/bin:/bin"});
  auto hb_conn = (*hb_cp)->NextAgent(10s);
  std::this_thread::sleep_for(2s);
  const auto beats_before = (*hb_conn)->HeartbeatTimes().size();
  const double cpu_before = cpuSeconds(hb_child->pid());
  std::this_thread::sleep_for(std::max<Duration>(window * 3, 10s));
  const double cpu_after = cpuSeconds(hb_child->pid());
  const auto beats = (*hb_conn)->HeartbeatTimes().size() - beats_before;
  (void)hb_child->Signal(SIGTERM);
  (void)hb_child->Wait(10s);

  fmt::print("ping over loopback, {} s per run\n", std::chrono::duration_cast<std::chrono::seconds>(window).count());
  print("agent, 1 in flight", agent1);
  print("agent, 64 in flight", agent64);
  print("bare echo, 1 in flight", echo1);
  print("bare echo, 64 in flight", echo64);
  fmt::print("agent/echo throughput ratio  1 in flight {:.2f}   64 in flight {:.2f}\n",
             agent1.calls_per_second / echo1.calls_per_second, agent64.calls_per_second / echo64.calls_per_second);
  fmt::print("agent resident memory        idle and connected {:.1f} MiB   after load {:.1f} MiB\n",
             static_cast<double>(rss_idle) / 1024.0, static_cast<double>(rss_loaded) / 1024.0);
  fmt::print("agent CPU per heartbeat      {:.2f} ms ({} heartbeats, keepalive included)\n",
             beats ? (cpu_after - cpu_before) * 1000.0 / static_cast<double>(beats) : 0.0, beats);
  return 0;
}
