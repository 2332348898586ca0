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

#include <filesystem>
#include <fstream>
#include <string>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "core/json.h"
#include "protocol/runtime_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;

// User plus system time of the whole process, exited threads included.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Fail(const std::string& what) {
  fmt::print(stderr, "daemon_logs: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::filesystem::path data = fmt::format("/tmp/halvo-daemon-logs-{}", ::getpid());

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, data.string());
  if (!bench_agent) {
    return Fail(bench_agent.error().Message());
  }
  auto* conn = &bench_agent->conn;
  auto* child = &bench_agent->child;

  // A counter in every line shows how many the daemon wrote in the window.
  const std::string create = R"({"spec":{"name":"chatty","type":"daemon","config":{
      "cmd":["/bin/sh","-c","exec awk 'BEGIN{for(i=0;;i++) printf \"%d GET /api/v1/items 200 3ms user=alice\\n\", i}'"],
      "autoStart":true,"restartPolicy":"never"}}})";
  auto created = (*conn)->Call("runtime.create", *halvo::json::Compact(create), 10s);
  if (!created || created->error) return Fail("create failed");

  auto stream = (*conn)->OpenStream("runtime.logs",
                                    halvo::json::RawJson{R"({"type":"daemon","id":"chatty","tail":1,"follow":true})"});
  if (!stream) return Fail(stream.error().Message());

  std::uint64_t delivered = 0;
  long long first_seq = -1, last_seq = -1;
  const double cpu0 = CpuSeconds(child->Pid());
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    auto frame = (*conn)->NextFrame(*stream, 5s);
    if (!frame || frame->op != halvo::protocol::kOpData) return Fail("log stream ended");
    auto line = halvo::json::Decode<halvo::protocol::LogLine>(frame->data.data);
    if (!line) continue;
    ++delivered;
    const long long seq = std::atoll(line->line.c_str());
    if (first_seq < 0) first_seq = seq;
    last_seq = seq;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(child->Pid()) - cpu0;
  (void)(*conn)->CloseStream(*stream);
  (void)(*conn)->Call("runtime.remove",
                      halvo::json::RawJson{R"({"type":"daemon","id":"chatty","force":true,"purge":true})"}, 30s);
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  std::filesystem::remove_all(data);

  const double written = static_cast<double>(last_seq - first_seq + 1);
  fmt::print("daemon lines written in window   {:>12.0f} lines/s\n", written / elapsed);
  fmt::print("delivered to the control plane   {:>12.0f} lines/s ({:.1f}% of written)\n", delivered / elapsed,
             100.0 * static_cast<double>(delivered) / written);
  fmt::print("agent CPU per 1000 delivered     {:>12.3f} ms\n",
             cpu * 1000.0 / (static_cast<double>(delivered) / 1000.0));
  fmt::print("agent CPU share over the window  {:>12.0f} %\n", 100.0 * cpu / elapsed);
  fmt::print("lines_per_s {:.0f}\ncpu_us_per_line {:.2f}\n", delivered / elapsed,
             delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : 0.0);
  return 0;
}
