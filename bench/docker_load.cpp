// Container log following and exec round trips through the real agent,
// each beside the same operation done with the docker command line in the
// same run, against the host's Docker Engine.
//
// Logs: a container prints numbered lines as fast as it can; the control
// plane follows them through "runtime.logs" for the window, then
// "docker logs -f" follows the same container for the same window. Exec:
// "runtime.exec" of "true" in a loop, then "docker exec <id> true" in a loop.
//
// Usage: docker_load [path/to/halvo-agent] [seconds per measurement, default 3]
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connected_agent.h"
#include "control_wire.h"
#include "core/json.h"
#include "log_lines.h"
#include "protocol/session_records.h"
#include "rounds.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::bench::Die;
using halvo::bench::Median;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Lines "docker logs -f" prints within the window.
double CliLogLines(const std::string& id, int seconds) {
  const std::string cmd = fmt::format("timeout {} docker logs -f --tail 1 {} 2>/dev/null", seconds, id);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  const auto t0 = Clock::now();
  char buf[4096];
  std::uint64_t lines = 0;
  while (std::fgets(buf, sizeof(buf), p)) ++lines;
  const double elapsed = Since(t0);
  ::pclose(p);
  return static_cast<double>(lines) / elapsed;
}

double CliExecs(const std::string& id, int seconds) {
  const std::string cmd = fmt::format("docker exec {} true", id);
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  int n = 0;
  while (Clock::now() < until) {
    if (std::system(cmd.c_str()) != 0) return 0;
    ++n;
  }
  return n / Since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::filesystem::path data = fmt::format("/tmp/halvo-docker-load-{}", ::getpid());
  const std::string name = fmt::format("halvo-docker-load-{}", ::getpid());

  halvo::bench::Listener listener;
  auto child =
      halvo::testsupport::ChildProcess::Start(agent, {}, halvo::bench::AgentEnv(listener.URL(), data.string()));
  if (!child) Die(fmt::format("start {}: {}", agent, child.error().Message()));
  // Also called when the container was never made: its failure then is
  // no news.
  auto remove_container = [&] {
    const int rc = ::system(fmt::format("docker rm -f {} >/dev/null 2>&1", name).c_str());
    static_cast<void>(rc);
  };
  halvo::bench::OnDie([&] {
    remove_container();
    halvo::bench::KillAgentTree(child->Pid());
    std::filesystem::remove_all(data);
  });
  std::string hello_text;
  auto wire = listener.AcceptAgent(&hello_text);
  auto hello_env = halvo::protocol::DecodeEnvelope(hello_text);
  if (!hello_env) Die(hello_env.error().Message());
  auto hello = halvo::protocol::Decode<halvo::protocol::Hello>(hello_env->payload);
  if (!hello) Die(hello.error().Message());
  bool docker = false;
  for (const auto& p : hello->providers) docker = docker || (p.type == "docker" && p.available);
  if (!docker) Die("the agent has no available Docker provider: start the Engine with scripts/docker-up");

  int calls = 0;
  auto call = [&](std::string_view method, std::string params) {
    (void)wire->Call(fmt::format("c{}", ++calls), method, *halvo::json::Compact(params), 30s);
  };
  const std::string ref = fmt::format(R"("type":"docker","id":"{}")", name);
  call("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{{
      "image":"halvo-test/busybox:latest",
      "cmd":["/bin/sh","-c","awk 'BEGIN{{for(i=0;;i++) printf \"%d GET /api/v1/items 200 3ms user=alice\\n\", i}}'"]}}}}}})",
                                     name));
  call("runtime.action", fmt::format(R"({{{},"action":"start"}})", ref));

  // Logs: windows through the agent and through "docker logs -f" taken in
  // turn (agent, CLI, CLI, agent, agent, CLI), so that neither side always
  // has the container's first seconds or the longer log file; the median
  // of each side is compared. The Engine serves both the container's output
  // and the follower, and one window swings by a tenth or more.
  std::vector<double> agent_windows;
  std::vector<double> cli_windows;
  auto agent_window = [&](int round) {
    const std::string stream_id = fmt::format("l{}", round + 1);
    wire->SendMessage(halvo::bench::OpenFrame(
        stream_id, "runtime.logs", halvo::json::RawJson{fmt::format(R"({{{},"tail":1,"follow":true}})", ref)}));
    halvo::bench::LineCounter counter(stream_id);
    const auto t0 = Clock::now();
    const bool open = counter.Follow(*wire, std::chrono::seconds(seconds));
    if (!open || counter.delivered == 0) Die("log stream ended");
    agent_windows.push_back(static_cast<double>(counter.delivered) / Since(t0));
    wire->SendMessage(halvo::bench::CloseFrame(stream_id));
  };
  halvo::bench::InTurn(3, agent_window, [&](int) { cli_windows.push_back(CliLogLines(name, seconds)); });
  const double agent_lines = Median(agent_windows);
  const double cli_lines = Median(cli_windows);

  // Stop the printer before timing execs, so they do not compete with it.
  call("runtime.action", fmt::format(R"({{{},"action":"kill"}})", ref));
  call("runtime.remove", fmt::format(R"({{{},"force":true}})", ref));
  call("runtime.create", fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{{
      "image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","while true; do sleep 1; done"]}}}}}})",
                                     name));
  call("runtime.action", fmt::format(R"({{{},"action":"start"}})", ref));
  int execs = 0;
  auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    call("runtime.exec", fmt::format(R"({{{},"cmd":["true"]}})", ref));
    ++execs;
  }
  const double agent_execs = execs / Since(t0);
  const double cli_execs = CliExecs(name, seconds);
  remove_container();
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  std::filesystem::remove_all(data);
  const double alone = halvo::bench::LinesPerSecondAlone(listener, 2);

  fmt::print("log lines followed, agent to control plane  {:>10.0f} lines/s   (median; windows {:.0f})\n", agent_lines,
             fmt::join(agent_windows, " "));
  fmt::print("log lines followed, docker logs -f          {:>10.0f} lines/s   (median; windows {:.0f})\n", cli_lines,
             fmt::join(cli_windows, " "));
  fmt::print("log lines counted, generator alone          {:>10.0f} lines/s\n", alone);
  fmt::print("exec round trips, runtime.exec              {:>10.1f} execs/s\n", agent_execs);
  fmt::print("exec round trips, docker exec               {:>10.1f} execs/s\n", cli_execs);
  fmt::print("ratio docker_logs {:.2f}\n", cli_lines > 0 ? agent_lines / cli_lines : 0.0);
  return 0;
}
