// The start every benchmark but the ping load shares: a test control plane
// on loopback and the real agent executable connected to it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controlplane/controlplane.h"
#include "support/child_process.h"

namespace halvo::bench {

// The environment of a benchmarked agent: quiet logs, a plain PATH, the
// given data directory, plus `extra` ("NAME=value").
inline std::vector<std::string> AgentEnv(const std::string& url, const std::string& data_dir,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env{"HALVO_AGENT_SERVER_URL=" + url, "HALVO_AGENT_TOKEN=bench-token",
                               "HALVO_AGENT_LOG_LEVEL=warn", "HALVO_AGENT_DATA_DIR=" + data_dir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct ConnectedAgent {
  std::unique_ptr<controlplane::ControlPlane> plane;
  testsupport::ChildProcess child;
  std::shared_ptr<controlplane::AgentConn> conn;

  // Asks the agent to stop and waits for it; the child's destructor kills
  // one that does not.
  void Stop() {
    (void)child.Signal(SIGTERM);
    (void)child.Wait(std::chrono::seconds(10));
  }
};

// Starts the control plane (heartbeat_seconds 0: the agent's own interval)
// and the agent, and waits for its hello. Failures name the step.
inline Result<ConnectedAgent> StartConnectedAgent(const std::string& exe, const std::string& data_dir,
                                                  std::int64_t heartbeat_seconds = 0,
                                                  const std::vector<std::string>& extra_env = {}) {
  controlplane::Options opts;
  opts.token = "bench-token";
  opts.heartbeat_seconds = heartbeat_seconds;
  opts.queue_heartbeats = false;
  auto plane = controlplane::ControlPlane::Start(opts);
  if (!plane) return Fail(Wrap("control plane", plane.error()));
  auto child = testsupport::ChildProcess::Start(exe, {}, AgentEnv((*plane)->URL(), data_dir, extra_env));
  if (!child) return Fail(Wrap(fmt::format("start {}", exe), child.error()));
  auto conn = (*plane)->NextAgent(std::chrono::seconds(20));
  if (!conn) return Fail(Wrap("agent did not connect", conn.error()));
  return ConnectedAgent{std::move(*plane), std::move(*child), std::move(*conn)};
}

}  // namespace halvo::bench
