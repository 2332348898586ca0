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
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int Fail(const std::string& what) {
  fmt::print(stderr, "docker_load: {}\n", what);
  return 1;
}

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
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::filesystem::path data = fmt::format("/tmp/halvo-docker-load-{}", ::getpid());
  const std::string name = fmt::format("halvo-docker-load-{}", ::getpid());

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, data.string());
  if (!bench_agent) {
    return Fail(bench_agent.error().Message());
  }
  auto* conn = &bench_agent->conn;
  auto* child = &bench_agent->child;
  bool docker = false;
  for (const auto& p : (*conn)->Hello().providers) docker = docker || (p.type == "docker" && p.available);
  if (!docker) {
    return Fail("the agent has no available Docker provider: start the Engine with scripts/docker-up");
  }

  const std::string create = fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{{
      "image":"halvo-test/busybox:latest",
      "cmd":["/bin/sh","-c","awk 'BEGIN{{for(i=0;;i++) printf \"%d GET /api/v1/items 200 3ms user=alice\\n\", i}}'"]}}}}}})",
                                         name);
  auto created = (*conn)->Call("runtime.create", *halvo::json::Compact(create), 30s);
  if (!created || created->error) return Fail("create failed");
  const std::string ref = fmt::format(R"("type":"docker","id":"{}")", name);
  auto cleanup = [&] {
    (void)(*conn)->Call("runtime.remove", halvo::json::RawJson{fmt::format(R"({{{},"force":true}})", ref)}, 30s);
    (void)child->Signal(SIGTERM);
    (void)child->Wait(10s);
    std::filesystem::remove_all(data);
  };
  auto started =
      (*conn)->Call("runtime.action", halvo::json::RawJson{fmt::format(R"({{{},"action":"start"}})", ref)}, 30s);
  if (!started || started->error) {
    cleanup();
    return Fail("start failed");
  }

  // Logs through the agent.
  auto stream =
      (*conn)->OpenStream("runtime.logs", halvo::json::RawJson{fmt::format(R"({{{},"tail":1,"follow":true}})", ref)});
  if (!stream) return Fail(stream.error().Message());
  std::uint64_t delivered = 0;
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    auto frame = (*conn)->NextFrame(*stream, 5s);
    if (!frame || frame->op != halvo::protocol::kOpData) {
      cleanup();
      return Fail("log stream ended");
    }
    ++delivered;
  }
  const double agent_lines = static_cast<double>(delivered) / Since(t0);
  (void)(*conn)->CloseStream(*stream);
  const double cli_lines = CliLogLines(name, seconds);

  // Stop the printer before timing execs, so they do not compete with it.
  (void)(*conn)->Call("runtime.action", halvo::json::RawJson{fmt::format(R"({{{},"action":"kill"}})", ref)}, 30s);
  (void)(*conn)->Call("runtime.remove", halvo::json::RawJson{fmt::format(R"({{{},"force":true}})", ref)}, 30s);
  const std::string idle = fmt::format(R"({{"spec":{{"name":"{}","type":"docker","config":{{
      "image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","while true; do sleep 1; done"]}}}}}})",
                                       name);
  created = (*conn)->Call("runtime.create", *halvo::json::Compact(idle), 30s);
  started = (*conn)->Call("runtime.action", halvo::json::RawJson{fmt::format(R"({{{},"action":"start"}})", ref)}, 30s);
  if (!created || created->error || !started || started->error) {
    cleanup();
    return Fail("second container failed");
  }
  const auto exec = halvo::json::RawJson{fmt::format(R"({{{},"cmd":["true"]}})", ref)};
  int execs = 0;
  t0 = Clock::now();
  until = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    auto r = (*conn)->Call("runtime.exec", exec, 30s);
    if (!r || r->error) {
      cleanup();
      return Fail("exec failed");
    }
    ++execs;
  }
  const double agent_execs = execs / Since(t0);
  const double cli_execs = CliExecs(name, seconds);
  cleanup();

  fmt::print("log lines followed, agent to control plane  {:>10.0f} lines/s\n", agent_lines);
  fmt::print("log lines followed, docker logs -f          {:>10.0f} lines/s\n", cli_lines);
  fmt::print("exec round trips, runtime.exec              {:>10.1f} execs/s\n", agent_execs);
  fmt::print("exec round trips, docker exec               {:>10.1f} execs/s\n", cli_execs);
  fmt::print("ratio docker_logs {:.2f}\n", cli_lines > 0 ? agent_lines / cli_lines : 0.0);
  return 0;
}
