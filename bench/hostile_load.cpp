// Drives the real halvo-agent with a control plane that misbehaves, and
// prints what the agent holds meanwhile: resident memory (the peak, sampled
// every few milliseconds, and the figure when things have settled),
// threads and open descriptors, at idle before, during and after each load.
//
//   a) two streams whose handlers never read inbound frames (log follows of
//      a quiet daemon) fed 16 MiB data frames;
//   b) a peer that stops reading and keeps sending requests with 256 KiB
//      ids, beyond the task bound;
//   c) one stream id opened again and again (log follows, then uploads,
//      whose temporary files are counted);
//   d) many streams stuck where cancellation does not reach (downloads of
//      FIFOs nobody writes), then a reconnect, four times over;
//   e) a daemon printing 1.1 GB without a line feed, then two log reads
//      with tail 2000 at once;
//   f) 100 follows of a daemon printing 4 KB lines, read for a while, then
//      stalled (the control plane stops reading for 10 s), then closed;
//   g) 100 running daemons that print a line and wait, then 100 named
//      terminal sessions on idle shells: what one of each costs;
//   h) 64 reads of 24 MiB each (fs.read of a 63 MiB file) asked at once of
//      an agent whose control plane pauses reading for 10 s.
//
// The figure "after" of each load is meant to come within 20 MiB of the
// idle figure before it.
//
// Resident memory is meant to stay below 300 MiB throughout. The figures
// are printed, not judged: timing on a shared machine varies.
//
// Usage: hostile_load [path/to/halvo-agent] [16 MiB frames per stream, default 64] [loads, default abcdefgh]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "core/json.h"
#include "process_figures.h"
#include "protocol/fs_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::Duration;
using halvo::controlplane::AgentConn;
using halvo::json::RawJson;
using halvo::protocol::Envelope;

constexpr std::size_t kMiB = 1024 * 1024;

// Samples the agent's resident memory until stopped; the highest figure
// seen is the phase's peak.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~PeakSampler() { Stop(); }

  std::uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_kib_;
  }

 private:
  void Run() {
    while (!stop_) {
      peak_kib_ = std::max(peak_kib_.load(), bench::StatusField(pid_, "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  }

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_kib_{0};
  std::thread thread_;
};

struct Agent {
  halvo::bench::ConnectedAgent* a;
  std::shared_ptr<AgentConn> conn;
  std::uint64_t overall_peak_kib = 0;

  pid_t Pid() const { return a->child.Pid(); }

  void Print(std::string_view phase, std::string_view when, std::uint64_t peak_kib = 0) {
    const pid_t pid = Pid();
    const auto rss = static_cast<double>(bench::StatusField(pid, "VmRSS")) / 1024;
    std::string peak;
    if (peak_kib > 0) {
      overall_peak_kib = std::max(overall_peak_kib, peak_kib);
      peak = fmt::format("  peak {:7.1f} MiB", static_cast<double>(peak_kib) / 1024);
    }
    fmt::print("{:<14} {:<8} rss {:7.1f} MiB  threads {:5}  fds {:4}{}\n", phase, when, rss,
               bench::StatusField(pid, "Threads"), bench::CountEntries(fmt::format("/proc/{}/fd", pid)), peak);
    std::fflush(stdout);
  }

  // Waits for the agent's next connection after the current one ended.
  bool Reconnected() {
    auto next = a->plane->NextAgent(60s);
    if (!next) {
      fmt::print("  the agent did not reconnect: {}\n", next.error().Message());
      return false;
    }
    conn = *next;
    return true;
  }
};

Envelope Open(const std::string& id, const char* method, std::string params) {
  Envelope env;
  env.type = halvo::protocol::kTypeStream;
  env.id = id;
  env.op = halvo::protocol::kOpOpen;
  env.method = method;
  env.payload = RawJson{std::move(params)};
  return env;
}

// Whether the agent closed the stream, and why.
std::string Closed(AgentConn& conn, const std::string& id) {
  auto frame = conn.NextWhere([&](const Envelope& e) { return e.id == id && e.op == halvo::protocol::kOpClose; }, 0s);
  if (!frame) return "open";
  return frame->error ? "closed: " + frame->error->message : "closed";
}

// (a) Two log follows that never read what they are sent.
void UnreadStreams(Agent& agent, int frames) {
  const std::string follow = R"({"type":"daemon","id":"quiet","follow":true,"tail":0})";
  const std::vector<std::string> ids = {"unread-1", "unread-2"};
  for (const auto& id : ids) (void)agent.conn->Send(Open(id, "runtime.logs", follow));
  (void)agent.conn->Call("ping", {}, 10s);
  agent.Print("unread", "before");
  PeakSampler sampler(agent.Pid());
  const std::string chunk(16 * kMiB, 'x');
  for (int i = 0; i < frames; ++i) {
    for (const auto& id : ids) {
      if (!agent.conn->SendData(id, chunk)) return;
      // The ping's answer comes once the agent has read the frame: the
      // control plane never holds more than one frame in its queue.
      if (auto pong = agent.conn->Call("ping", {}, 60s); !pong) {
        fmt::print("  ping failed: {}\n", pong.error().Message());
        return;
      }
    }
  }
  agent.Print("unread", "during");
  for (const auto& id : ids) fmt::print("  {}: {}\n", id, Closed(*agent.conn, id));
  for (const auto& id : ids) (void)agent.conn->CloseStream(id);
  (void)agent.conn->Call("ping", {}, 10s);
  std::this_thread::sleep_for(1s);
  agent.Print("unread", "after", sampler.Stop());
}

// (b) Requests with long ids, sent to an agent whose replies nobody reads.
void SlowReader(Agent& agent) {
  agent.Print("slow reader", "before");
  PeakSampler sampler(agent.Pid());
  agent.conn->PauseReading();
  const std::string long_id(256 * 1024, 'i');
  const auto start = Clock::now();
  int sent = 0;
  while (Clock::now() - start < 10s && !agent.conn->Closed() && sent < 3000) {
    (void)agent.conn->SendText(fmt::format(R"({{"type":"req","id":"{}{}","method":"ping"}})", long_id, sent++));
    // Paced a little, so that the control plane does not buffer what the
    // agent has not read yet.
    if (sent % 16 == 0) std::this_thread::sleep_for(2ms);
  }
  agent.Print("slow reader", "during");
  fmt::print("  {} requests sent in {:.1f} s\n", sent, std::chrono::duration<double>(Clock::now() - start).count());
  // The agent reads no more once its replies back up, so what it holds
  // stays bounded; a peer that takes nothing at all is left by the write
  // deadline (no byte moved for 15 s), and the agent dials again. Its next
  // connection tells when (the paused one does not read, so it does not see
  // the end itself).
  auto old = agent.conn;
  if (!agent.Reconnected()) return;
  fmt::print("  the agent was connected again {:.1f} s after the first request\n",
             std::chrono::duration<double>(Clock::now() - start).count());
  old->Close();
  (void)agent.conn->Call("ping", {}, 10s);
  std::this_thread::sleep_for(1s);
  agent.Print("slow reader", "after", sampler.Stop());
}

// (c) One id opened again and again.
void ReusedIds(Agent& agent, const std::filesystem::path& dir) {
  constexpr int kTimes = 200;
  std::filesystem::create_directories(dir);
  agent.Print("reused id", "before");
  PeakSampler sampler(agent.Pid());
  const std::string follow = R"({"type":"daemon","id":"quiet","follow":true,"tail":0})";
  for (int i = 0; i < kTimes; ++i) (void)agent.conn->Send(Open("reused-logs", "runtime.logs", follow));
  for (int i = 0; i < kTimes; ++i) {
    (void)agent.conn->Send(
        Open("reused-upload", "fs.upload", fmt::format(R"({{"path":"{}/file-{}"}})", dir.string(), i)));
    (void)agent.conn->SendData("reused-upload", "some content");
  }
  (void)agent.conn->Call("ping", {}, 10s);
  std::this_thread::sleep_for(1s);
  agent.Print("reused id", "during");
  fmt::print("  {} opens of each id; temporary upload files left: {}\n", kTimes, bench::CountEntries(dir));
  (void)agent.conn->CloseStream("reused-logs");
  (void)agent.conn->CloseStream("reused-upload");
  (void)agent.conn->Call("ping", {}, 10s);
  std::this_thread::sleep_for(1s);
  agent.Print("reused id", "after", sampler.Stop());
  fmt::print("  temporary upload files left after the close: {}\n", bench::CountEntries(dir));
}

// (d) Stuck streams, then a new session, four times over.
void StuckStreams(Agent& agent, const std::filesystem::path& dir) {
  constexpr int kStreams = 300;
  constexpr int kRounds = 4;
  std::filesystem::create_directories(dir);
  std::vector<std::string> fifos;
  for (int i = 0; i < kStreams; ++i) {
    fifos.push_back((dir / fmt::format("fifo-{}", i)).string());
    ::mkfifo(fifos.back().c_str(), 0600);
  }
  agent.Print("stuck", "before");
  PeakSampler sampler(agent.Pid());
  for (int round = 1; round <= kRounds; ++round) {
    while (agent.conn->Next(0s)) {
    }
    for (int i = 0; i < kStreams; ++i) {
      (void)agent.conn->Send(Open(fmt::format("stuck-{}", i), "fs.download",
                                  fmt::format(R"({{"path":"{}"}})", fifos[static_cast<std::size_t>(i)])));
    }
    (void)agent.conn->Call("ping", {}, 10s);
    std::this_thread::sleep_for(500ms);
    std::size_t refused = 0;
    while (agent.conn->NextWhere([](const Envelope& e) { return e.op == halvo::protocol::kOpClose; }, 0s)) {
      ++refused;
    }
    agent.Print(fmt::format("stuck round {}", round), "during");
    fmt::print("  {} of {} downloads closed at once\n", refused, kStreams);
    agent.conn->Close();
    if (!agent.Reconnected()) return;
  }
  // A writer for every FIFO lets the stuck downloads finish.
  for (const auto& f : fifos) {
    const int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(1s);
  agent.Print("stuck", "released");
  // Finished task threads linger ten seconds for reuse.
  std::this_thread::sleep_for(12s);
  agent.Print("stuck", "after", sampler.Stop());
}

// Creates a daemon running script under sh and waits for it to run.
bool CreateDaemon(Agent& agent, const std::string& name, const std::string& script) {
  auto cmd = halvo::json::Encode(std::vector<std::string>{"/bin/sh", "-c", script});
  const std::string create = fmt::format(
      R"({{"spec":{{"name":"{}","type":"daemon","config":{{"cmd":{},"autoStart":true,"restartPolicy":"never"}}}}}})",
      name, *cmd);
  auto created = agent.conn->Call("runtime.create", RawJson{create}, 10s);
  if (!created || created->error) {
    fmt::print("  create {} failed: {}\n", name, created ? created->error->message : created.error().Message());
    return false;
  }
  return true;
}

void RemoveDaemon(Agent& agent, const std::string& name) {
  (void)agent.conn->Call("runtime.remove",
                         RawJson{fmt::format(R"({{"type":"daemon","id":"{}","force":true,"purge":true}})", name)}, 30s);
}

// Reads stream id to its close; the bytes of its data frames.
std::size_t ReadToClose(AgentConn& conn, const std::string& id, Duration timeout) {
  std::size_t bytes = 0;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto frame = conn.NextWhere([&](const Envelope& e) { return e.id == id; }, 1s);
    if (!frame) continue;
    if (frame->op == halvo::protocol::kOpClose) return bytes;
    bytes += frame->data.data.size();
  }
  return bytes;
}

// (e) A daemon printing 1.1 GB without a line feed, then two tails of 2000.
void LongLine(Agent& agent) {
  agent.Print("long line", "before");
  PeakSampler sampler(agent.Pid());
  if (!CreateDaemon(agent, "longline",
                    "head -c 1100000000 /dev/zero | tr '\\0' x; echo; echo printed; exec sleep 100000")) {
    return;
  }
  const auto start = Clock::now();
  // Done once the line after it is in the log.
  for (;;) {
    const std::string id = agent.conn->NewID();
    (void)agent.conn->Send(Open(id, "runtime.logs", R"({"type":"daemon","id":"longline","tail":1})"));
    auto frame = agent.conn->NextWhere([&](const Envelope& e) { return e.id == id; }, 10s);
    const bool printed = frame && frame->data.data.find("printed") != std::string::npos;
    (void)ReadToClose(*agent.conn, id, 10s);
    if (printed) break;
    if (Clock::now() - start > 300s) {
      fmt::print("  the daemon did not finish printing\n");
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  fmt::print("  1.1 GB printed and logged in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - start).count());
  agent.Print("long line", "printed");
  const std::vector<std::string> ids = {agent.conn->NewID(), agent.conn->NewID()};
  for (const auto& id : ids) {
    (void)agent.conn->Send(Open(id, "runtime.logs", R"({"type":"daemon","id":"longline","tail":2000})"));
  }
  for (const auto& id : ids)
    fmt::print("  tail 2000: {:.1f} MiB sent\n", static_cast<double>(ReadToClose(*agent.conn, id, 60s)) / kMiB);
  agent.Print("long line", "tails");
  RemoveDaemon(agent, "longline");
  (void)agent.conn->Call("ping", {}, 10s);
  std::this_thread::sleep_for(1s);
  agent.Print("long line", "after", sampler.Stop());
}

// (f) 100 follows of a daemon printing 4 KB lines; the control plane reads
// them, then stops reading for 10 s, then closes them.
void ManyFollows(Agent& agent) {
  constexpr int kFollows = 100;
  agent.Print("follows", "before");
  PeakSampler sampler(agent.Pid());
  if (!CreateDaemon(agent, "chatty", "l=$(head -c 4000 /dev/zero | tr '\\0' y); while :; do echo \"$l\"; done")) {
    return;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kFollows; ++i) {
    ids.push_back(fmt::format("follow-{}", i));
    (void)agent.conn->Send(
        Open(ids.back(), "runtime.logs", R"({"type":"daemon","id":"chatty","follow":true,"tail":0})"));
  }
  auto drain = [&](Duration d) {
    std::size_t frames = 0;
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (agent.conn->Next(100ms)) ++frames;
    }
    return frames;
  };
  fmt::print("  {} frames read in 5 s\n", drain(5s));
  agent.Print("follows", "reading");
  agent.conn->PauseReading();
  std::this_thread::sleep_for(10s);
  agent.Print("follows", "stalled");
  agent.conn->ResumeReading();
  fmt::print("  {} frames read in the 5 s after the stall\n", drain(5s));
  for (const auto& id : ids) (void)agent.conn->CloseStream(id);
  RemoveDaemon(agent, "chatty");
  drain(2s);
  (void)agent.conn->Call("ping", {}, 10s);
  agent.Print("follows", "after", sampler.Stop());
}

// (g) What one running daemon costs the agent.
void DaemonCost(Agent& agent) {
  constexpr int kDaemons = 100;
  const pid_t pid = agent.Pid();
  auto rss = [&] { return static_cast<double>(bench::StatusField(pid, "VmRSS")); };
  auto threads = [&] { return static_cast<double>(bench::StatusField(pid, "Threads")); };
  auto fds = [&] { return static_cast<double>(bench::CountEntries(fmt::format("/proc/{}/fd", pid))); };
  agent.Print("daemons", "before");
  const double rss0 = rss(), threads0 = threads(), fds0 = fds();
  for (int i = 0; i < kDaemons; ++i) {
    if (!CreateDaemon(agent, fmt::format("idle-{}", i), "echo ready; exec sleep 100000")) return;
  }
  std::this_thread::sleep_for(3s);
  agent.Print("daemons", "running");
  fmt::print("  per running daemon: {:.2f} threads, {:.2f} descriptors, {:.0f} KiB\n",
             (threads() - threads0) / kDaemons, (fds() - fds0) / kDaemons, (rss() - rss0) / kDaemons);
  for (int i = 0; i < kDaemons; ++i) RemoveDaemon(agent, fmt::format("idle-{}", i));
  std::this_thread::sleep_for(12s);
  agent.Print("daemons", "after");

  constexpr int kSessions = 100;
  const double rss1 = rss(), threads1 = threads(), fds1 = fds();
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(fmt::format("session-{}", i));
    (void)agent.conn->Send(Open(ids.back(), "terminal.open",
                                fmt::format(R"({{"target":"host","sessionId":"idle-{}","cols":80,"rows":24}})", i)));
  }
  // Each shell's first output (its prompt) says it runs; then the streams
  // are closed and the sessions stay, detached.
  for (const auto& id : ids) (void)agent.conn->NextWhere([&](const Envelope& e) { return e.id == id; }, 10s);
  for (const auto& id : ids) (void)agent.conn->CloseStream(id);
  (void)agent.conn->Call("ping", {}, 10s);
  // The streams' finished task threads linger ten seconds for reuse.
  std::this_thread::sleep_for(12s);
  while (agent.conn->Next(0s)) {
  }
  agent.Print("sessions", "idle");
  fmt::print("  per idle named session: {:.2f} threads, {:.2f} descriptors, {:.0f} KiB\n",
             (threads() - threads1) / kSessions, (fds() - fds1) / kSessions, (rss() - rss1) / kSessions);
  // Attached again, each shell is told to exit.
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("end-{}", i);
    (void)agent.conn->Send(Open(id, "terminal.open", fmt::format(R"({{"target":"host","sessionId":"idle-{}"}})", i)));
    Envelope keys;
    keys.type = halvo::protocol::kTypeStream;
    keys.id = id;
    keys.op = halvo::protocol::kOpData;
    keys.data.data = "exit\n";
    (void)agent.conn->Send(keys);
  }
  std::this_thread::sleep_for(12s);
  while (agent.conn->Next(0s)) {
  }
  agent.Print("sessions", "after");
}

// (h) Many large reads at once while the control plane pauses reading.
void LargeReads(Agent& agent, const std::filesystem::path& dir) {
  constexpr int kReads = 64;
  constexpr std::size_t kFile = 63 * kMiB;
  constexpr std::size_t kRead = 24 * kMiB;  // the most one fs.read gives
  std::filesystem::create_directories(dir);
  const auto file = dir / "big.bin";
  std::string head;
  {
    std::string data(kFile, '\0');
    for (std::size_t i = 0; i < kFile; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream(file, std::ios::binary) << data;
    head = data.substr(0, kRead);
  }
  agent.Print("large reads", "before");
  PeakSampler sampler(agent.Pid());
  agent.conn->PauseReading();
  std::vector<std::string> ids;
  const auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    Envelope req;
    req.type = halvo::protocol::kTypeReq;
    req.id = ids.emplace_back(agent.conn->NewID());
    req.method = "fs.read";
    req.payload = RawJson{fmt::format(R"({{"path":"{}","maxBytes":{}}})", file.string(), kRead)};
    (void)agent.conn->Send(req);
  }
  std::this_thread::sleep_for(10s);
  agent.Print("large reads", "paused");
  agent.conn->ResumeReading();
  int whole = 0;
  for (const auto& id : ids) {
    auto resp = agent.conn->NextWhere([&](const Envelope& e) { return e.id == id; }, 120s);
    if (!resp) {
      fmt::print("  {}: no answer: {}\n", id, resp.error().Message());
      break;
    }
    auto read = halvo::protocol::Decode<halvo::protocol::FSReadResult>(resp->payload);
    if (!resp->error && read && read->content.data == head) ++whole;
  }
  fmt::print("  {} of {} reads answered with the file's bytes, {:.1f} s after they were asked\n", whole, kReads,
             std::chrono::duration<double>(Clock::now() - start).count());
  agent.Print("large reads", "answered");
  std::filesystem::remove(file);
  (void)agent.conn->Call("ping", {}, 10s);
  // The request threads linger ten seconds for reuse.
  std::this_thread::sleep_for(12s);
  agent.Print("large reads", "after", sampler.Stop());
}

int Fail(const std::string& what) {
  fmt::print(stderr, "hostile_load: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int frames = argc > 2 ? std::stoi(argv[2]) : 64;
  const std::string loads = argc > 3 ? argv[3] : "abcdefgh";
  auto runs = [&](char load) { return loads.find(load) != std::string::npos; };
  const std::filesystem::path data = fmt::format("/tmp/halvo-hostile-load-{}", ::getpid());
  std::filesystem::create_directories(data);

  auto started = halvo::bench::StartConnectedAgent(exe, (data / "agent").string());
  if (!started) return Fail(started.error().Message());
  Agent agent{&*started, started->conn};

  const std::string create = R"({"spec":{"name":"quiet","type":"daemon",
      "config":{"cmd":["/bin/sleep","100000"],"autoStart":true,"restartPolicy":"never"}}})";
  auto created = agent.conn->Call("runtime.create", *halvo::json::Compact(create), 10s);
  if (!created || created->error) return Fail("create the quiet daemon failed");
  std::this_thread::sleep_for(2s);
  agent.Print("idle", "start");

  if (runs('a')) UnreadStreams(agent, frames);
  if (runs('b')) SlowReader(agent);
  if (runs('c')) ReusedIds(agent, data / "uploads");
  if (runs('d')) StuckStreams(agent, data / "fifos");
  if (runs('e')) LongLine(agent);
  if (runs('f')) ManyFollows(agent);
  if (runs('g')) DaemonCost(agent);
  if (runs('h')) LargeReads(agent, data / "reads");

  fmt::print("peak resident memory over all loads: {:.1f} MiB (VmHWM {:.1f} MiB)\n",
             static_cast<double>(agent.overall_peak_kib) / 1024,
             static_cast<double>(bench::StatusField(agent.Pid(), "VmHWM")) / 1024);
  (void)agent.conn->Call("runtime.remove", RawJson{R"({"type":"daemon","id":"quiet","force":true})"}, 10s);
  started->Stop();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return 0;
}
