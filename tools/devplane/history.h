// The recent heartbeats of the agents, for the web console's chart: a
// bounded window per agent, filled as the control plane receives them.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"
#include "protocol/session_records.h"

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

// Thread-safe.
class HeartbeatHistory {
 public:
  // Keeps the last `limit` heartbeats of each of the `agents` agents heard
  // from most recently.
  HeartbeatHistory(std::size_t limit, std::size_t agents) : limit_(limit), agents_(agents) {}

  void Record(const std::string& agent_id, const protocol::Heartbeat& beat, Time at);

  // The agent's heartbeats, oldest first; empty for an unknown agent.
  std::vector<HeartbeatSample> Of(const std::string& agent_id) const;

 private:
  const std::size_t limit_;
  const std::size_t agents_;
  mutable std::mutex mu_;                                       // guards samples_
  std::map<std::string, std::deque<HeartbeatSample>> samples_;  // by agent id
};

}  // namespace halvo::devplane
