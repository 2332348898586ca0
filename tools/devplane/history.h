// The recent heartbeats of every connected agent, for the web console's
// chart: a bounded window per agent, filled by a thread that looks at each
// agent's latest heartbeat a few times a second.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"

namespace halvo::devplane {

struct HeartbeatSample {
  Time at;
  protocol::HostMetrics metrics;
  std::vector<protocol::RuntimeCounts> runtimes;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("at", self.at);
    v("metrics", self.metrics);
    v("runtimes", self.runtimes);
  }
};

class HeartbeatHistory {
 public:
  // Keeps the last `limit` heartbeats of each agent of plane, from now on.
  HeartbeatHistory(controlplane::ControlPlane& plane, std::size_t limit);
  ~HeartbeatHistory();

  // The agent's heartbeats, oldest first; empty for an unknown agent.
  // Thread-safe.
  std::vector<HeartbeatSample> Of(const std::string& agent_id) const;

 private:
  void sample();

  controlplane::ControlPlane& plane_;
  const std::size_t limit_;
  mutable std::mutex mu_;                                     // guards samples_
  std::map<std::string, std::deque<HeartbeatSample>> samples_;  // by agent id
  std::jthread sampler_;
};

}  // namespace halvo::devplane
