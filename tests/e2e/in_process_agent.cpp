/*
 * Runs the agent's loop on a thread inside the test, with its log going to a string stream. Start
 * returns the connection the plane sees; if none comes within ten seconds the loop keeps running
 * until Stop cancels and joins it.
 */
#include "e2e/in_process_agent.h"

#include <chrono>

#include "agent/agent.h"
#include "app/services.h"
#include "host/host_facts.h"
#include "platform/logger.h"

namespace halvo::e2e {

Result<std::shared_ptr<controlplane::AgentConn>> InProcessAgent::Start(controlplane::ControlPlane& plane,
                                                                       std::shared_ptr<runtime::Registry> registry) {
  auto log = logger::New("info", "json", &log_out_);
  if (!log) return Fail(log.error());
  config::Agent cfg;
  cfg.server_url = plane.URL();
  cfg.token = "test-token";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  auto agent = agent::Agent::New(*log, cfg, app::RegisterMethods(app::Services{.registry = registry}),
                                 agent::NewHostCollector(host::HostStats::Default(), registry, "test"));
  thread_ = std::thread([agent, ctx = ctx] { (void)agent->Run(ctx); });
  return plane.NextAgent(std::chrono::seconds(10));
}

void InProcessAgent::Stop() {
  if (cancel_) (*cancel_)();
  // After a join the thread is no longer joinable, so the destructor may call Stop again.
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvo::e2e
