#include "app/run.h"

#include "agent/agent.h"
#include "app/providers.h"
#include "app/services.h"
#include "app/signals.h"
#include "host/host_facts.h"
#include "platform/version.h"

namespace halvo::app {

Result<void> Run() {
  // Signals are captured first: a service manager may stop the agent the
  // moment it has started, and a SIGTERM that arrived before the capture
  // would kill the process instead of stopping it in order. Nothing before
  // this starts a thread, so the mask set here reaches every thread the
  // agent will start.
  auto [root, cancel] = WithCancel(Context::Background());
  auto signals = SignalCancel::Start(cancel);
  if (!signals) return Fail(Wrap("capture signals", signals.error()));

  auto cfg = config::AgentFromEnv();
  if (!cfg) return Fail(Wrap("load config", cfg.error()));

  auto log = logger::New(cfg->log.level, cfg->log.format, nullptr);
  if (!log) return Fail(Wrap("init logger", log.error()));

  const version::BuildInfo v = version::Get();
  (*log)->Info("starting halvo agent",
               {{"version", v.version}, {"commit", v.commit}, {"toolchain", v.toolchain}, {"platform", v.platform}});

  Services services{
      .registry = runtime::NewRegistry(), .terminals = std::make_shared<terminal::Sessions>(*log), .log = *log};
  if (auto r = RegisterProviders(*services.registry, *log, *cfg); !r) {
    return Fail(Wrap("register providers", r.error()));
  }

  // The capture is released when `signals` goes out of scope, after the
  // agent has returned.
  auto collector = agent::NewHostCollector(host::HostStats::Default(), services.registry, v.version);
  return agent::Agent::New(*log, *cfg, RegisterMethods(services), std::move(collector))->Run(root);
}

}  // namespace halvo::app
