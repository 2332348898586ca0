// A daemon that prints lines as fast as it can, followed through
// "runtime.logs" by the control plane: how many lines per second reach the
// control plane, and how much of the agent's CPU time 1000 of them cost.
//
// The follower's queue drops lines that the stream cannot take in time (the
// daemon never waits for a reader), so "delivered" is what arrived, and the
// lines the daemon wrote meanwhile are shown beside it.
//
// Usage: daemon_logs [path/to/halvo-agent] [seconds, default 5]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "connected_agent.h"
#include "control_wire.h"
#include "core/base64.h"
#include "core/json.h"
#include "protocol/runtime_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::bench::Die;
using halvo::bench::Wire;

// Counts the log lines of one follow as they arrive: each data frame's
// base64 is decoded (into one reused buffer) and the daemon's counter read
// from the start of its "line". Everything else that arrives is skipped.
class LineCounter {
 public:
  explicit LineCounter(std::string_view stream_id) : id_field_(fmt::format("\"id\":\"{}\"", stream_id)) {}

  // Takes one message; false once the stream has ended.
  bool Take(std::string_view m) {
    const std::string_view head = m.substr(0, 96);
    if (head.find(id_field_) == std::string_view::npos) return true;  // a heartbeat
    if (head.find("\"op\":\"data\"") == std::string_view::npos) return false;
    auto data = halvo::bench::StringField(m, "data");
    if (!data) Die("data frame without data");
    bytes_.clear();
    if (auto r = halvo::Base64DecodeTo(*data, bytes_); !r) Die(r.error().Message());
    auto line = halvo::bench::StringField(bytes_, "line");
    if (!line) return true;
    ++delivered;
    const long long seq = std::atoll(std::string(line->substr(0, 24)).c_str());
    if (first_seq < 0) first_seq = seq;
    last_seq = seq;
    return true;
  }

  std::uint64_t delivered = 0;
  long long first_seq = -1, last_seq = -1;

 private:
  const std::string id_field_;
  std::string bytes_;
};

// What the counter reaches alone: a stand-in peer replays pre-encoded log
// frames, as the agent sends them, as fast as the socket takes them.
double LinesPerSecondAlone(halvo::bench::Listener& listener, int seconds) {
  std::string block;
  for (int i = 0; i < 20000; ++i) {
    halvo::protocol::Envelope env;
    env.type = halvo::protocol::kTypeStream;
    env.id = "l1";
    env.op = halvo::protocol::kOpData;
    halvo::protocol::LogLine line{
        .timestamp = {}, .source = "stdout", .line = fmt::format("{} GET /api/v1/items 200 3ms user=alice", i)};
    env.data.data = *halvo::json::Encode(line);
    halvo::bench::AppendFrame(block, halvo::bench::kOpText, halvo::protocol::EncodeEnvelope(env), true);
  }
  std::unique_ptr<Wire> peer;
  std::thread dialer([&] { peer = halvo::bench::DialPeer(listener.Port()); });
  auto wire = listener.Accept();
  dialer.join();
  std::thread replay([&] {
    while (peer->Send(block)) {
    }
  });
  LineCounter counter("l1");
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  (void)wire->ReadUntil([&](std::string_view m) { return counter.Take(m) && Clock::now() < until; }, 5s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  wire.reset();  // the replay's next send fails
  replay.join();
  return static_cast<double>(counter.delivered) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::filesystem::path data = fmt::format("/tmp/halvo-daemon-logs-{}", ::getpid());

  halvo::bench::Listener listener;
  auto child =
      halvo::testsupport::ChildProcess::Start(agent, {}, halvo::bench::AgentEnv(listener.URL(), data.string()));
  if (!child) Die(fmt::format("start {}: {}", agent, child.error().Message()));
  auto wire = listener.AcceptAgent();

  // A counter in every line shows how many the daemon wrote in the window.
  const std::string create = R"({"spec":{"name":"chatty","type":"daemon","config":{
      "cmd":["/bin/sh","-c","exec awk 'BEGIN{for(i=0;;i++) printf \"%d GET /api/v1/items 200 3ms user=alice\\n\", i}'"],
      "autoStart":true,"restartPolicy":"never"}}})";
  (void)wire->Call("c1", "runtime.create", *halvo::json::Compact(create), 10s);
  wire->SendMessage(halvo::bench::OpenFrame(
      "l1", "runtime.logs", halvo::json::RawJson{R"({"type":"daemon","id":"chatty","tail":1,"follow":true})"}));

  LineCounter counter("l1");
  const double cpu0 = halvo::bench::ProcessCpuSeconds(child->Pid());
  const double gen0 = halvo::bench::ThreadCpuSeconds();
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  bool open = true;
  (void)wire->ReadUntil(
      [&](std::string_view m) {
        open = counter.Take(m);
        return open && Clock::now() < until;
      },
      5s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = halvo::bench::ProcessCpuSeconds(child->Pid()) - cpu0;
  const double gen_cpu = halvo::bench::ThreadCpuSeconds() - gen0;
  if (!open || counter.delivered == 0) Die("log stream ended");
  wire->SendMessage(halvo::protocol::EncodeEnvelope(
      halvo::protocol::Envelope{.type = halvo::protocol::kTypeStream, .id = "l1", .op = halvo::protocol::kOpClose}));
  (void)wire->Call("c2", "runtime.remove",
                   halvo::json::RawJson{R"({"type":"daemon","id":"chatty","force":true,"purge":true})"}, 30s);
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  std::filesystem::remove_all(data);
  const double alone = LinesPerSecondAlone(listener, 2);

  const double delivered = static_cast<double>(counter.delivered);
  const double written = static_cast<double>(counter.last_seq - counter.first_seq + 1);
  fmt::print("daemon lines written in window   {:>12.0f} lines/s\n", written / elapsed);
  fmt::print("delivered to the control plane   {:>12.0f} lines/s ({:.1f}% of written)\n", delivered / elapsed,
             100.0 * delivered / written);
  fmt::print("generator alone                  {:>12.0f} lines/s\n", alone);
  fmt::print("agent CPU per 1000 delivered     {:>12.3f} ms\n", cpu * 1000.0 / (delivered / 1000.0));
  fmt::print("CPU over the window              agent {:.0f} %, generator {:.0f} % of a core\n", 100.0 * cpu / elapsed,
             100.0 * gen_cpu / elapsed);
  fmt::print("lines_per_s {:.0f}\ncpu_us_per_line {:.2f}\n", delivered / elapsed, cpu * 1e6 / delivered);
  return 0;
}
