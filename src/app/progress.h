// What the watchdog's keep-alive vouches for: that the parts of the agent
// that do its work still move, not merely that one thread of it runs.
//
// Each part is asked for a sign of progress once a period (a probe: the
// part runs a small callback on its own threads), and the keep-alive goes
// out only when every part answered the probe of the period before. A part
// that is stuck (a wedged event loop, a task system that starts nothing,
// every thread but the watchdog's frozen) answers nothing, the keep-alives
// stop, and the service manager restarts the agent.
//
// Thread-safe: Check runs on the watchdog's thread, answers come from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvo::app {

class ProgressRule {
 public:
  // Asks a part for a sign: calls answer on the part's own thread once it
  // has run, or never when the part is stuck. A part that has nothing to
  // probe at the moment (no connection open) may answer at once.
  using Probe = std::function<void(std::function<void()> answer)>;

  ProgressRule();

  // Adds a part before the first Check.
  void Add(std::string name, Probe probe);

  // The parts that did not answer the probes of the previous call (none on
  // the first call: nothing was asked yet), then asks every part again. A
  // late answer counts for nothing but its own round.
  std::vector<std::string> Check();

 private:
  struct Part {
    std::string name;
    Probe probe;
    // The last round this part answered; shared with the answers in flight,
    // which may outlive the rule.
    std::shared_ptr<std::atomic<std::uint64_t>> answered;
  };
  std::vector<Part> parts_;
  std::uint64_t round_ = 0;  // the round asked last; 0: none yet
};

}  // namespace halvo::app
