/*
 * Keeps a bounded window of samples per agent: Record fills and trims it, and Of reads it, both
 * under one mutex.
 */
#include "history.h"

#include <algorithm>

namespace halvo::devplane {

void HeartbeatHistory::Record(const std::string& agent_id, const protocol::Heartbeat& beat, Time at) {
  std::lock_guard lock(mu_);
  auto& window = samples_[agent_id];
  window.push_back(HeartbeatSample{at, beat.metrics, beat.runtimes});
  while (window.size() > limit_) window.pop_front();
  // Agents come and go with new ids: the one heard from longest ago goes.
  if (samples_.size() > agents_) {
    // back() needs a non-empty window, so limit_ must be at least 1. With newest samples at 10:00,
    // 10:05 and 10:02, the 10:00 agent goes.
    const auto stalest = std::min_element(samples_.begin(), samples_.end(), [](const auto& a, const auto& b) {
      return a.second.back().at.Sub(b.second.back().at) < Duration::zero();
    });
    // One erase is enough: each call adds at most one agent.
    samples_.erase(stalest);
  }
}

std::vector<HeartbeatSample> HeartbeatHistory::Of(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  const auto it = samples_.find(agent_id);
  if (it == samples_.end()) return {};
  // A copy, so it stays valid after the lock is released.
  return {it->second.begin(), it->second.end()};
}

}  // namespace halvo::devplane
