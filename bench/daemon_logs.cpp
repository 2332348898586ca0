// A daemon that prints lines as fast as it can, followed through
// "runtime.logs" by the control plane: how many lines per second reach the
// control plane, and how much of the agent's CPU time 1000 of them cost.
//
// A follower that falls a queue behind makes the daemon wait for it, so
// "delivered" should match the lines the daemon wrote meanwhile, shown
// beside it.
//
// Usage: daemon_logs [path/to/halvo-agent] [seconds, default 5]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connected_agent.h"
#include "control_wire.h"
#include "core/json.h"
#include "log_lines.h"
#include "process_figures.h"
#include "protocol/runtime_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::bench::Die;
using halvo::bench::LineCounter;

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
  halvo::bench::OnDie([&] {
    halvo::bench::KillAgentTree(child->Pid());
    std::filesystem::remove_all(data);
  });
  auto wire = listener.AcceptAgent();

  // A counter in every line shows how many the daemon wrote in the window.
  const std::string create = R"({"spec":{"name":"chatty","type":"daemon","config":{
      "cmd":["/bin/sh","-c","exec awk 'BEGIN{for(i=0;;i++) printf \"%d GET /api/v1/items 200 3ms user=alice\\n\", i}'"],
      "autoStart":true,"restartPolicy":"never"}}})";
  (void)wire->Call("c1", "runtime.create", *halvo::json::Compact(create), 10s);
  wire->SendMessage(halvo::bench::OpenFrame(
      "l1", "runtime.logs", halvo::json::RawJson{R"({"type":"daemon","id":"chatty","tail":1,"follow":true})"}));

  LineCounter counter("l1");
  const double cpu0 = bench::ProcessCpuSeconds(child->Pid());
  const double gen0 = halvo::bench::ThreadCpuSeconds();
  const auto t0 = Clock::now();
  const bool open = counter.Follow(*wire, std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = bench::ProcessCpuSeconds(child->Pid()) - cpu0;
  const double gen_cpu = halvo::bench::ThreadCpuSeconds() - gen0;
  if (!open || counter.delivered == 0) Die("log stream ended");
  wire->SendMessage(halvo::bench::CloseFrame("l1"));
  (void)wire->Call("c2", "runtime.remove",
                   halvo::json::RawJson{R"({"type":"daemon","id":"chatty","force":true,"purge":true})"}, 30s);
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  std::filesystem::remove_all(data);
  const double alone = halvo::bench::LinesPerSecondAlone(listener, 2);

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
