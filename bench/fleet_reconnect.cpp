// A fleet of real agents losing their control plane at once and coming
// back: how many connections the control plane takes in its busiest 100 ms
// once it is back.
//
// N halvo-agent processes (default 200) connect to one control plane on
// loopback. The control plane goes away, every connection dropped at the
// same moment, stays away for a few seconds (every dial meanwhile refused
// at once) and comes back on the same port. The benchmark counts the
// accepted handshakes per 100 ms window from the first one on and prints
// the peak, twice in one run: agents that follow the bare reconnect
// schedule (1, 2, 4, ... s, every agent on the same beat) and agents whose
// every wait is spread at random by up to a fifth. With the spread the peak
// must stay at or below a fifth of the fleet.
//
// Everything stays on 127.0.0.1; every agent is stopped (SIGTERM, then
// SIGKILL after a bound) and its directory removed before the program ends.
//
// Usage: fleet_reconnect [path/to/halvo-agent] [agents, default 200] [seconds away, default 5]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"
#include "support/agent_executable.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::controlplane::ControlPlane;
using halvo::controlplane::Options;

constexpr auto kWindow = 100ms;

// One agent process, its output thrown away (a fleet's logs would only fill
// pipes nobody reads).
class Agent {
 public:
  static pid_t Start(const std::string& exe, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The control plane's listening socket is not close-on-exec: an agent
    // holding it would keep the port from being bound again.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The agent blocks SIGTERM itself; the benchmark's own mask must not
    // reach it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  }
};

// Ends every agent: SIGTERM to all, then SIGKILL to those still there
// after a bound.
void StopAll(std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGTERM);
  const auto give_up = Clock::now() + 10s;
  std::vector<pid_t> left = pids;
  while (!left.empty() && Clock::now() < give_up) {
    std::erase_if(left, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) == p; });
    if (!left.empty()) std::this_thread::sleep_for(20ms);
  }
  for (pid_t p : left) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  pids.clear();
}

struct Round {
  bool ok = false;
  std::string failure;
  std::size_t peak = 0;       // accepts in the busiest window
  double spread_seconds = 0;  // first to last accept after the return
  std::size_t windows = 0;    // windows with at least one accept
};

Options PlaneOptions(std::uint16_t port) {
  Options o;
  o.port = port;
  o.queue_heartbeats = false;
  o.inbox_limit = 16;
  return o;
}

Round RunRound(const std::string& exe, int agents, std::chrono::seconds away, bool jitter) {
  Round round;
  auto plane = ControlPlane::Start(PlaneOptions(0));
  if (!plane) {
    round.failure = plane.error().Message();
    return round;
  }
  const std::uint16_t port = (*plane)->Port();
  const std::string url = (*plane)->URL();
  halvo::testsupport::TempDir dir;
  std::vector<pid_t> pids;
  for (int i = 0; i < agents; ++i) {
    const auto data = dir.Path() / std::to_string(i);
    std::filesystem::create_directories(data);
    std::vector<std::string> env = {
        "HALVO_AGENT_SERVER_URL=" + url,
        "HALVO_AGENT_TOKEN=" + PlaneOptions(0).token,
        "HALVO_AGENT_DATA_DIR=" + data.string(),
        "HALVO_AGENT_LOG_LEVEL=warn",
        // No docker command to probe for: a fleet of probes at every hello
        // would measure the host's process starts instead.
        "PATH=/nonexistent",
    };
    if (!jitter) env.push_back("HALVO_AGENT_BENCH_NO_RETRY_JITTER=1");
    const pid_t pid = Agent::Start(exe, env);
    if (pid < 0) {
      round.failure = "cannot start " + exe;
      StopAll(pids);
      return round;
    }
    pids.push_back(pid);
  }
  if (!(*plane)->WaitConnections(static_cast<std::size_t>(agents), 120s)) {
    round.failure = fmt::format("only {} of {} agents connected", (*plane)->Connections(), agents);
    StopAll(pids);
    return round;
  }
  // Every connection drops at this moment.
  plane->reset();
  std::this_thread::sleep_for(away);
  auto back = ControlPlane::Start(PlaneOptions(port));
  if (!back) {
    round.failure = "restart: " + back.error().Message();
    StopAll(pids);
    return round;
  }
  if (!(*back)->WaitConnections(static_cast<std::size_t>(agents), 120s)) {
    round.failure = fmt::format("only {} of {} agents came back", (*back)->Connections(), agents);
    StopAll(pids);
    return round;
  }
  auto handshakes = (*back)->Handshakes();
  StopAll(pids);
  std::vector<Clock::time_point> at;
  for (const auto& h : handshakes) {
    if (h.accepted) at.push_back(h.at);
  }
  std::sort(at.begin(), at.end());
  std::map<long, std::size_t> per_window;
  for (auto t : at) ++per_window[static_cast<long>((t - at.front()) / kWindow)];
  for (const auto& [w, n] : per_window) round.peak = std::max(round.peak, n);
  round.windows = per_window.size();
  round.spread_seconds = std::chrono::duration<double>(at.back() - at.front()).count();
  round.ok = true;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int agents = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const auto away = std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  signal(SIGPIPE, SIG_IGN);

  fmt::print("fleet of {} agents, control plane away for {} s, accepts per {} ms after its return\n", agents,
             away.count(), kWindow.count());
  const Round bare = RunRound(exe, agents, away, false);
  const Round spread = RunRound(exe, agents, away, true);
  fmt::print("{:<28} {:>12} {:>14} {:>16}\n", "reconnect schedule", "peak/100ms", "busy windows", "first to last");
  for (const auto& [name, r] : {std::pair<const char*, const Round&>{"bare (1, 2, 4, ... s)", bare},
                                std::pair<const char*, const Round&>{"spread by up to 20 %", spread}}) {
    if (!r.ok) {
      fmt::print("{:<28} failed: {}\n", name, r.failure);
      continue;
    }
    fmt::print("{:<28} {:>12} {:>14} {:>14.2f} s\n", name, r.peak, r.windows, r.spread_seconds);
  }
  if (!bare.ok || !spread.ok) return 1;
  const bool within = spread.peak * 5 <= static_cast<std::size_t>(agents);
  fmt::print("spread peak {} of {} agents: {}\n", spread.peak, agents,
             within ? "at most a fifth of the fleet" : "MORE than a fifth of the fleet");
  return within ? 0 : 1;
}
