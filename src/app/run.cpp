#include "app/run.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "app/local_policy.h"
#include "app/pending_update.h"
#include "app/progress.h"
#include "app/providers.h"
#include "app/service_link.h"
#include "app/services.h"
#include "app/signals.h"
#include "core/task.h"
#include "host/host_facts.h"
#include "net/redact.h"
#include "platform/fd_store.h"
#include "platform/service_notify.h"
#include "platform/version.h"
#include "protocol/methods.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace halvo::app {
namespace {

// The hello's features, with the terminal session methods and what the
// host's local policy refuses.
class FeatureAnnouncer final : public agent::Collector {
 public:
  FeatureAnnouncer(std::shared_ptr<agent::Collector> inner, std::vector<std::string> features)
      : inner_(std::move(inner)), features_(std::move(features)) {}
  protocol::Hello CollectHello(const Context& ctx) override {
    protocol::Hello hello = inner_->CollectHello(ctx);
    hello.features.insert(hello.features.end(), features_.begin(), features_.end());
    return hello;
  }
  protocol::Heartbeat CollectHeartbeat(const Context& ctx) override { return inner_->CollectHeartbeat(ctx); }

 private:
  const std::shared_ptr<agent::Collector> inner_;
  const std::vector<std::string> features_;
};

std::vector<std::string> Features(const config::Policy& policy) {
  std::vector<std::string> out;
  // Sessions can be listed and closed ("terminal.sessions", "terminal.close").
  if (!policy.Denies("terminals")) out.emplace_back(protocol::kFeatureTerminalSessions);
  for (auto& f : PolicyFeatures(policy)) out.push_back(std::move(f));
  return out;
}

}  // namespace

Result<void> Run() {
  // An update still on trial is settled first: a new build that ended
  // before it connected gives its place back before it takes anything.
  const PendingUpdate pending = SettlePendingUpdate();

  // The descriptors an earlier agent left (through the service manager, or
  // this process's earlier image) are taken before any thread exists, as
  // taking them changes the environment.
  auto store = std::make_shared<FdStore>(service::Notifier::FromEnvironment(), service::TakeListenFds());

  // Signals are captured first: a service manager may stop the agent the
  // moment it has started, and a SIGTERM that arrived before the capture
  // would kill the process instead of stopping it in order. Nothing before
  // this starts a thread, so the mask set here reaches every thread the
  // agent will start.
  auto [root, cancel] = WithCancel(Context::Background());
  auto signals = SignalCancel::Start(cancel);
  if (!signals) return Fail(Wrap("capture signals", signals.error()));

  auto cfg = config::AgentFromEnv();
  if (!cfg) {
    // systemctl status shows the status line beside the journal's last
    // lines: both say what to change, and where.
    if (const auto* notifier = store->Notifier()) {
      (void)notifier->Send(
          fmt::format("STATUS=not started: {} (settings are read from the environment; the package's file is "
                      "/etc/halvo-agent/env)",
                      cfg.error().Message()));
    }
    return Fail(Wrap("load config", cfg.error()));
  }

  auto log = logger::New(cfg->log.level, cfg->log.format, nullptr);
  if (!log) return Fail(Wrap("init logger", log.error()));

  const version::BuildInfo v = version::Get();
  (*log)->Info("starting halvo agent",
               {{"version", v.version}, {"commit", v.commit}, {"toolchain", v.toolchain}, {"platform", v.platform}});

  Services services{.registry = runtime::NewRegistry(),
                    .terminals = std::make_shared<terminal::Sessions>(*log, store),
                    .log = *log,
                    .store = store};
  if (auto r = RegisterProviders(*services.registry, *log, *cfg, store); !r) {
    return Fail(Wrap("register providers", r.error()));
  }
  services.terminals->Restore();
  // Whatever nobody took back belongs to what is gone.
  store->DropUnclaimed();

  ServiceLink link(store->Notifier(), net::UrlWithoutCredentials(cfg->server_url));
  link.Ready();

  // The capture is released when `signals` goes out of scope, after the
  // agent has returned.
  auto collector = std::make_shared<FeatureAnnouncer>(
      agent::NewHostCollector(host::HostStats::Default(), services.registry, v.version), Features(cfg->policy));
  auto methods = RegisterMethods(services);
  ApplyLocalPolicy(methods, cfg->policy);
  agent::Timings timings;
  // Not a setting: the fleet benchmark's reference, agents that all follow
  // the bare reconnect schedule, as they did before it was spread.
  if (const char* off = ::getenv("HALVO_AGENT_BENCH_NO_RETRY_JITTER"); off != nullptr && std::string_view(off) == "1") {
    timings.retry_jitter = 0;
  }
  auto agent = agent::Agent::New(*log, *cfg, std::move(methods), std::move(collector), timings);
  // The keep-alive vouches for the connection's event loop and the task
  // system; the probes hold the agent, which the watchdog may outlive.
  ProgressRule progress;
  progress.Add("connection", [agent](std::function<void()> answer) { agent->Probe(std::move(answer)); });
  progress.Add("tasks", [](std::function<void()> answer) { (void)Go(std::move(answer)); });
  link.StartWatchdog(service::WatchdogPeriod(::getpid(), ::getenv("WATCHDOG_USEC"), ::getenv("WATCHDOG_PID")),
                     std::move(progress), *log);
  auto trial = WatchTrial(pending, *log, RestartInto(services));
  agent->OnConnection(
      {.connected =
           [&link, &trial] {
             link.Connected();
             if (trial) trial->Connected();
           },
       .retrying = [&link](const agent::ConnectionReport& why, Duration retry_in) { link.Retrying(why, retry_in); }});
  return agent->Run(root);
}

}  // namespace halvo::app
