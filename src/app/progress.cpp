#include "app/progress.h"

namespace halvo::app {

ProgressRule::ProgressRule() = default;

void ProgressRule::Add(std::string name, Probe probe) {
  parts_.push_back(Part{std::move(name), std::move(probe), std::make_shared<std::atomic<std::uint64_t>>(0)});
}

std::vector<std::string> ProgressRule::Check() {
  std::vector<std::string> stuck;
  if (round_ > 0) {
    for (const auto& p : parts_) {
      if (p.answered->load() != round_) stuck.push_back(p.name);
    }
  }
  const std::uint64_t round = ++round_;
  for (const auto& p : parts_) {
    p.probe([answered = p.answered, round] {
      // Rounds only grow; an answer to an older round changes nothing.
      std::uint64_t seen = answered->load();
      while (seen < round && !answered->compare_exchange_weak(seen, round)) {
      }
    });
  }
  return stuck;
}

}  // namespace halvo::app
