#include "history.h"

#include <condition_variable>

namespace halvo::devplane {
namespace {

// Heartbeats come at most once a second; looking four times as often
// catches each of them.
constexpr auto kSampleEvery = std::chrono::milliseconds(250);

}  // namespace

HeartbeatHistory::HeartbeatHistory(controlplane::ControlPlane& plane, std::size_t limit)
    : plane_(plane), limit_(limit) {
  sampler_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      sample();
      cv.wait_for(lock, stop, kSampleEvery, [] { return false; });
    }
  });
}

HeartbeatHistory::~HeartbeatHistory() {
  sampler_.request_stop();
  sampler_.join();
}

std::vector<HeartbeatSample> HeartbeatHistory::Of(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  const auto it = samples_.find(agent_id);
  if (it == samples_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void HeartbeatHistory::sample() {
  const auto agents = plane_.Agents();
  std::map<std::string, std::deque<HeartbeatSample>> next;
  std::vector<std::pair<std::string, HeartbeatSample>> fresh;
  for (const auto& a : agents) {
    auto hb = a->LastHeartbeat();
    if (hb) fresh.emplace_back(a->ID(), HeartbeatSample{hb->second, hb->first.metrics, hb->first.runtimes});
  }
  std::lock_guard lock(mu_);
  // Agents that went away are forgotten.
  for (const auto& a : agents) {
    if (auto it = samples_.find(a->ID()); it != samples_.end()) next[a->ID()] = std::move(it->second);
  }
  for (auto& [id, s] : fresh) {
    auto& window = next[id];
    if (!window.empty() && window.back().at.Equal(s.at)) continue;
    window.push_back(std::move(s));
    while (window.size() > limit_) window.pop_front();
  }
  samples_ = std::move(next);
}

}  // namespace halvo::devplane
