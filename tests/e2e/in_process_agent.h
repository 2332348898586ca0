// The agent's own run loop on a thread of the test process, serving a
// registry the test has filled itself (a fake provider, an Engine behind a
// relay socket) and dialling a control plane: for what the executable's
// own providers cannot show.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "controlplane/controlplane.h"
#include "core/context.h"
#include "core/error.h"
#include "runtime/registry.h"

namespace halvo::e2e {

class InProcessAgent {
 public:
  InProcessAgent() = default;
  InProcessAgent(const InProcessAgent&) = delete;
  InProcessAgent& operator=(const InProcessAgent&) = delete;
  ~InProcessAgent() { Stop(); }

  // Starts the run loop and waits for its connection to plane.
  Result<std::shared_ptr<controlplane::AgentConn>> Start(controlplane::ControlPlane& plane,
                                                         std::shared_ptr<runtime::Registry> registry);
  // Ends the run loop and waits for it: the loop returns once the last
  // session's tasks have returned, so nothing writes to the log afterwards.
  void Stop();

 private:
  std::ostringstream log_out_;  // declared first: outlives the loop
  std::optional<CancelFunc> cancel_;
  std::thread thread_;
};

}  // namespace halvo::e2e
