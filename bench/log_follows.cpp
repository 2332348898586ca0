// Many log follows on one host: 100 daemons printing 10 numbered lines a
// second each, every daemon followed through "runtime.logs" by 10 streams
// at once (1000 follows), while "ping" calls go out 20 times a second.
//
// Prints the agent's resident memory and threads with everything running,
// whether every follower received every line its daemon wrote after it
// joined (no gap in the numbers, and all followers of one daemon end on the
// same last line), what the daemons wrote beside what arrived, and the
// ping latency (p50 and p99).
//
// One reader thread takes every frame from the connection and hands it to
// its follower by stream id, so the load generator's cost stays one lookup
// per frame; the rate it reaches alone is far above the 10 000 frames a
// second of this load.
//
// Usage: log_follows [path/to/halvo-agent] [seconds, default 20]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "core/json.h"
#include "process_figures.h"
#include "protocol/runtime_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;

constexpr int kDaemons = 100;
constexpr int kFollowersPerDaemon = 10;
constexpr auto kPingEvery = 50ms;

struct Follower {
  int daemon = 0;
  long long first = -1;
  long long last = -1;
  long long lines = 0;
  long long gaps = 0;  // lines missing between two received ones
  bool closed = false;
};

int Fail(const std::string& what) {
  fmt::print(stderr, "log_follows: {}\n", what);
  return 1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string DaemonName(int i) { return fmt::format("talker{}", i); }

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
  const std::filesystem::path data = fmt::format("/tmp/halvo-log-follows-{}", ::getpid());

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, data.string());
  if (!bench_agent) return Fail(bench_agent.error().Message());
  auto conn = bench_agent->conn;
  const pid_t pid = bench_agent->child.Pid();
  fmt::print("agent idle: {:.1f} MiB resident, {} threads\n", bench::StatusField(pid, "VmRSS") / 1024.0,
             bench::StatusField(pid, "Threads"));

  // Ten numbered lines a second without starting a process per line: bash
  // waits on a pipe nobody writes to instead of running sleep.
  for (int i = 0; i < kDaemons; ++i) {
    const std::string create =
        fmt::format(R"({{"spec":{{"name":"{}","type":"daemon","config":{{"cmd":["/bin/bash","-c",)"
                    R"("exec 3<> <(:); i=0; while :; do echo $i; i=$((i+1)); read -t 0.1 -u 3; done"],)"
                    R"("autoStart":true,"restartPolicy":"never"}}}}}})",
                    DaemonName(i));
    auto created = conn->Call("runtime.create", *halvo::json::Compact(create), 30s);
    if (!created || created->error) return Fail(fmt::format("create {} failed", DaemonName(i)));
  }
  std::this_thread::sleep_for(1s);
  fmt::print("{} daemons: {:.1f} MiB resident, {} threads\n", kDaemons, bench::StatusField(pid, "VmRSS") / 1024.0,
             bench::StatusField(pid, "Threads"));

  std::mutex mu;
  std::unordered_map<std::string, Follower> followers;           // by stream id; guarded by mu
  std::unordered_map<std::string, Clock::time_point> pings_out;  // guarded by mu
  std::vector<double> ping_ms;                                   // guarded by mu
  std::atomic<long long> frames = 0;
  std::atomic<bool> reading = true;

  std::thread reader([&] {
    while (reading) {
      auto env = conn->Next(200ms);
      if (!env) continue;
      const auto now = Clock::now();
      std::lock_guard lock(mu);
      if (env->type == halvo::protocol::kTypeResp) {
        if (auto it = pings_out.find(env->id); it != pings_out.end()) {
          ping_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          pings_out.erase(it);
        }
        continue;
      }
      if (env->type != halvo::protocol::kTypeStream) continue;
      auto it = followers.find(env->id);
      if (it == followers.end()) continue;
      Follower& f = it->second;
      if (env->op == halvo::protocol::kOpClose) {
        f.closed = true;
        continue;
      }
      auto line = halvo::json::Decode<halvo::protocol::LogLine>(env->data.data);
      if (!line) continue;
      ++frames;
      const long long seq = std::atoll(line->line.c_str());
      if (f.first < 0) f.first = seq;
      if (f.last >= 0 && seq > f.last + 1) f.gaps += seq - f.last - 1;
      f.last = std::max(f.last, seq);
      ++f.lines;
    }
  });

  const auto open_start = Clock::now();
  for (int i = 0; i < kDaemons; ++i) {
    for (int k = 0; k < kFollowersPerDaemon; ++k) {
      // Ids are chosen here so that no frame can arrive before its follower
      // is known to the reader.
      const std::string id = fmt::format("f{}-{}", i, k);
      {
        std::lock_guard lock(mu);
        followers[id].daemon = i;
      }
      halvo::protocol::Envelope open;
      open.type = halvo::protocol::kTypeStream;
      open.id = id;
      open.op = halvo::protocol::kOpOpen;
      open.method = "runtime.logs";
      open.payload =
          halvo::json::RawJson{fmt::format(R"({{"type":"daemon","id":"{}","tail":1,"follow":true}})", DaemonName(i))};
      if (!conn->Send(open)) return Fail("open stream failed");
    }
  }
  fmt::print("opened {} follows in {:.2f} s\n", kDaemons * kFollowersPerDaemon,
             std::chrono::duration<double>(Clock::now() - open_start).count());
  std::this_thread::sleep_for(2s);

  const long long frames0 = frames;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  std::uint64_t peak_rss_kib = 0, peak_threads = 0;
  for (int n = 0; Clock::now() < until; ++n) {
    const std::string id = fmt::format("ping{}", n);
    {
      std::lock_guard lock(mu);
      pings_out[id] = Clock::now();
    }
    halvo::protocol::Envelope req;
    req.type = halvo::protocol::kTypeReq;
    req.id = id;
    req.method = "ping";
    (void)conn->Send(req);
    peak_rss_kib = std::max(peak_rss_kib, bench::StatusField(pid, "VmRSS"));
    peak_threads = std::max(peak_threads, bench::StatusField(pid, "Threads"));
    std::this_thread::sleep_for(kPingEvery);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long window_frames = frames - frames0;

  // The follows are closed while their daemons still print, and the ten
  // closes of one daemon reach the agent a moment apart: a follower may end
  // one line before its siblings without having missed anything.
  for (auto& [id, f] : followers) (void)conn->CloseStream(id);
  std::this_thread::sleep_for(1s);
  reading = false;
  reader.join();

  // Every follower of a daemon must end on that daemon's last line (the
  // highest any of them saw) without a gap since its first.
  std::map<int, long long> daemon_last;
  for (const auto& [id, f] : followers) daemon_last[f.daemon] = std::max(daemon_last[f.daemon], f.last);
  int complete = 0, silent = 0;
  long long missing = 0;
  for (const auto& [id, f] : followers) {
    if (f.lines == 0) {
      ++silent;
      continue;
    }
    const long long short_by = std::max(0LL, daemon_last[f.daemon] - f.last - 1);
    missing += f.gaps + short_by;
    if (f.gaps == 0 && short_by == 0) {
      ++complete;
    } else if (missing - f.gaps - short_by < 3 * (f.gaps + short_by) && std::getenv("LOG_FOLLOWS_DETAIL")) {
      fmt::print("  {}: first {} last {} of {}, {} missing between\n", id, f.first, f.last, daemon_last[f.daemon],
                 f.gaps);
    }
  }

  for (int i = 0; i < kDaemons; ++i) {
    (void)conn->Call(
        "runtime.remove",
        halvo::json::RawJson{fmt::format(R"({{"type":"daemon","id":"{}","force":true,"purge":true}})", DaemonName(i))},
        30s);
  }
  bench_agent->Stop();
  std::filesystem::remove_all(data);

  fmt::print("daemons write (generator)        {:>10.0f} lines/s, {:.0f} frames/s for {} followers each\n",
             kDaemons * 10.0, kDaemons * 10.0 * kFollowersPerDaemon, kFollowersPerDaemon);
  fmt::print("delivered to the control plane   {:>10.0f} frames/s\n", static_cast<double>(window_frames) / elapsed);
  fmt::print("followers with every line        {:>10} of {} ({} received nothing, {} lines missing)\n", complete,
             followers.size(), silent, missing);
  fmt::print("agent resident memory (peak)     {:>10.1f} MiB\n", peak_rss_kib / 1024.0);
  fmt::print("agent threads (peak)             {:>10}\n", peak_threads);
  fmt::print("ping p50 / p99                   {:>10.2f} / {:.2f} ms ({} answered)\n", Percentile(ping_ms, 0.5),
             Percentile(ping_ms, 0.99), ping_ms.size());
  return complete == static_cast<int>(followers.size()) ? 0 : 2;
}
