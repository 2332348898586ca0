// Many log follows on one host: 100 daemons (or, with "containers", 100
// Docker containers) printing 10 numbered lines a second each, every one
// followed through "runtime.logs" by 10 streams at once (1000 follows),
// while "ping" calls go out 20 times a second.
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
// The containers run the busybox test image (scripts/docker-up imports it)
// and carry a label of this run, by which every one of them is removed at
// the end, also when the run fails or is interrupted.
//
// Usage: log_follows [path/to/halvo-agent] [seconds, default 20] [daemons|containers]
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
  std::string error;  // of a close that carried one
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

// The sources followed: daemons the agent supervises, or containers on the
// Engine.
class Sources {
 public:
  virtual ~Sources() = default;
  // Makes source i, printing its numbered lines; false on failure.
  virtual bool Create(int i) = 0;
  // The "runtime.logs" parameters of a follow of source i.
  virtual std::string FollowParams(int i) = 0;
  // Removes every source made. Idempotent.
  virtual void RemoveAll() = 0;
};

class Daemons : public Sources {
 public:
  explicit Daemons(std::shared_ptr<halvo::controlplane::AgentConn> conn) : conn_(std::move(conn)) {}
  // Ten numbered lines a second without starting a process per line: bash
  // waits on a pipe nobody writes to instead of running sleep.
  bool Create(int i) override {
    const std::string create =
        fmt::format(R"({{"spec":{{"name":"{}","type":"daemon","config":{{"cmd":["/bin/bash","-c",)"
                    R"("exec 3<> <(:); i=0; while :; do echo $i; i=$((i+1)); read -t 0.1 -u 3; done"],)"
                    R"("autoStart":true,"restartPolicy":"never"}}}}}})",
                    DaemonName(i));
    made_ = std::max(made_, i + 1);
    auto created = conn_->Call("runtime.create", *halvo::json::Compact(create), 30s);
    return created && !created->error;
  }
  std::string FollowParams(int i) override {
    return fmt::format(R"({{"type":"daemon","id":"{}","tail":1,"follow":true}})", DaemonName(i));
  }
  void RemoveAll() override {
    for (int i = 0; i < made_; ++i) {
      (void)conn_->Call("runtime.remove",
                        halvo::json::RawJson{
                            fmt::format(R"({{"type":"daemon","id":"{}","force":true,"purge":true}})", DaemonName(i))},
                        30s);
    }
    made_ = 0;
  }

 private:
  std::shared_ptr<halvo::controlplane::AgentConn> conn_;
  int made_ = 0;
};

// An interrupt (SIGINT, SIGTERM) seen; the run stops at its next step and
// removes what it made.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void OnInterrupt(int) { interrupted = 1; }

// Runs a shell command and returns whether it succeeded. Unlike
// std::system, an interrupt meanwhile is not ignored.
bool Sh(const std::string& cmd) {
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Containers made with the docker command line, as an operator would, so
// that the agent's own Engine connections are only the follows'. Ten lines
// a second with busybox's usleep.
class Containers : public Sources {
 public:
  Containers() : label_(fmt::format("halvo.bench=log-follows-{}", ::getpid())) {}
  ~Containers() override { RemoveAll(); }
  bool Create(int i) override {
    any_ = true;
    const std::string cmd = fmt::format(
        "docker run -d --label {} --name {} halvo-test/busybox:latest "
        "sh -c 'i=0; while :; do echo $i; i=$((i+1)); usleep 100000; done' >/dev/null",
        label_, Name(i));
    return Sh(cmd);
  }
  std::string FollowParams(int i) override {
    return fmt::format(R"({{"type":"docker","id":"{}","tail":1,"follow":true}})", Name(i));
  }
  // By label: also what a run that failed half way made.
  void RemoveAll() override {
    if (!std::exchange(any_, false)) return;
    const std::string cmd =
        fmt::format("docker ps -aq --filter label={} | xargs -r docker rm -f >/dev/null 2>&1", label_);
    (void)Sh(cmd);
  }

 private:
  std::string Name(int i) const { return fmt::format("halvo-log-follows-{}-{}", ::getpid(), i); }

  const std::string label_;
  bool any_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
  const bool containers = argc > 3 && std::string(argv[3]) == "containers";
  if (argc > 3 && !containers && std::string(argv[3]) != "daemons") {
    return Fail("the third argument is daemons or containers");
  }
  const char* kind = containers ? "containers" : "daemons";
  const std::filesystem::path data = fmt::format("/tmp/halvo-log-follows-{}", ::getpid());
  // Removed on every way out, once the agent (declared after) has gone.
  struct RemoveData {
    std::filesystem::path path;
    ~RemoveData() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_data{data};

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, data.string());
  if (!bench_agent) return Fail(bench_agent.error().Message());
  auto conn = bench_agent->conn;
  const pid_t pid = bench_agent->child.Pid();
  fmt::print("agent idle: {:.1f} MiB resident, {} threads\n", bench::StatusField(pid, "VmRSS") / 1024.0,
             bench::StatusField(pid, "Threads"));

  std::unique_ptr<Sources> sources;
  if (containers) {
    sources = std::make_unique<Containers>();
  } else {
    sources = std::make_unique<Daemons>(conn);
  }
  // Whatever way main returns, nothing it made stays behind.
  struct RemoveAtEnd {
    Sources& sources;
    ~RemoveAtEnd() { sources.RemoveAll(); }
  } remove_at_end{*sources};
  ::signal(SIGINT, OnInterrupt);
  ::signal(SIGTERM, OnInterrupt);
  for (int i = 0; i < kDaemons; ++i) {
    if (interrupted) return Fail("interrupted");
    if (!sources->Create(i)) return Fail(fmt::format("create {} {} failed", kind, i));
  }
  std::this_thread::sleep_for(1s);
  fmt::print("{} {}: {:.1f} MiB resident, {} threads\n", kDaemons, kind, bench::StatusField(pid, "VmRSS") / 1024.0,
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
        if (env->error) f.error = env->error->message;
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
  // Joined on every way out, before the sources are removed.
  struct JoinReader {
    std::atomic<bool>& reading;
    std::thread& thread;
    ~JoinReader() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } join_reader{reading, reader};

  // Opened in waves, each once the one before has its first lines: a
  // container's follow waits for the Engine while it opens, and a thousand
  // opens at once would be refused by the session's task bound, which is
  // not what is measured here.
  constexpr int kWave = 100;
  const auto open_start = Clock::now();
  std::vector<std::string> wave;
  auto wave_started = [&] {
    std::lock_guard lock(mu);
    for (const auto& id : wave) {
      const Follower& f = followers[id];
      if (f.lines == 0 && !f.closed) return false;
    }
    return true;
  };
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
      open.payload = halvo::json::RawJson{sources->FollowParams(i)};
      if (interrupted) return Fail("interrupted");
      if (!conn->Send(open)) return Fail("open stream failed");
      wave.push_back(id);
      if (wave.size() < kWave) continue;
      for (const auto wave_until = Clock::now() + 30s; !wave_started() && Clock::now() < wave_until;) {
        std::this_thread::sleep_for(10ms);
      }
      wave.clear();
    }
  }
  fmt::print("opened {} follows in {:.2f} s: {:.1f} MiB resident, {} threads\n", kDaemons * kFollowersPerDaemon,
             std::chrono::duration<double>(Clock::now() - open_start).count(),
             bench::StatusField(pid, "VmRSS") / 1024.0, bench::StatusField(pid, "Threads"));
  // Threads that ran the opens linger ten seconds for reuse before they
  // end: the figures below are those of follows that run, not open.
  for (const auto settled = Clock::now() + 12s; Clock::now() < settled && !interrupted;) {
    std::this_thread::sleep_for(100ms);
  }

  const long long frames0 = frames;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  std::uint64_t peak_rss_kib = 0, peak_threads = 0;
  for (int n = 0; Clock::now() < until && !interrupted; ++n) {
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
  if (interrupted) return Fail("interrupted");

  // Every follower of a daemon must end on that daemon's last line (the
  // highest any of them saw) without a gap since its first.
  std::map<int, long long> daemon_last;
  for (const auto& [id, f] : followers) daemon_last[f.daemon] = std::max(daemon_last[f.daemon], f.last);
  int complete = 0, silent = 0;
  std::map<std::string, int> errors;
  for (const auto& [id, f] : followers) {
    if (!f.error.empty()) ++errors[f.error];
  }
  for (const auto& [text, n] : errors) fmt::print("  {} follows closed with: {}\n", n, text);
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

  sources->RemoveAll();
  bench_agent->Stop();
  std::filesystem::remove_all(data);

  fmt::print("{:<32} {:>10.0f} lines/s, {:.0f} frames/s for {} followers each\n",
             fmt::format("{} write (generator)", kind), kDaemons * 10.0, kDaemons * 10.0 * kFollowersPerDaemon,
             kFollowersPerDaemon);
  fmt::print("delivered to the control plane   {:>10.0f} frames/s\n", static_cast<double>(window_frames) / elapsed);
  fmt::print("followers with every line        {:>10} of {} ({} received nothing, {} lines missing)\n", complete,
             followers.size(), silent, missing);
  fmt::print("agent resident memory (peak)     {:>10.1f} MiB\n", peak_rss_kib / 1024.0);
  fmt::print("agent threads (peak)             {:>10}\n", peak_threads);
  fmt::print("ping p50 / p99                   {:>10.2f} / {:.2f} ms ({} answered)\n", Percentile(ping_ms, 0.5),
             Percentile(ping_ms, 0.99), ping_ms.size());
  return complete == static_cast<int>(followers.size()) ? 0 : 2;
}
