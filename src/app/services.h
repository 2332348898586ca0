// The composition root: what outlives a control-plane session, built once
// at start-up and shared by every session, and the one place that asks each
// module to register its request and stream methods.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/fd_store.h"
#include "platform/logger.h"
#include "rpc/rpc.h"
#include "runtime/registry.h"
#include "terminal/sessions.h"

namespace halvo::app {

// Long-lived state of the agent. Each member is safe for concurrent use by
// request tasks of any session.
struct Services {
  std::shared_ptr<runtime::Registry> registry;
  // The named terminal sessions, kept across control-plane sessions; null
  // leaves "terminal.open" unserved.
  std::shared_ptr<terminal::Sessions> terminals;
  // The agent's logger; null leaves "agent.update" unserved.
  std::shared_ptr<logger::Logger> log;
  // What outlives the process (the daemons' pipes, the sessions'
  // terminals). With it, a self-update runs the new build in this process,
  // handing the store on; without it, the process exits for its service
  // manager to start the new build.
  std::shared_ptr<FdStore> store;
};

// Runs another build of the agent in place of this one, at once: with a
// store, in this process (the sessions' output saved, the store handed
// on); without one, by exiting with status 0 for the service manager to
// start it. Returns only when that failed, after logging it.
std::function<void(const std::filesystem::path& installed)> RestartInto(const Services& services);

// Every request and stream method the agent serves, bound to services.
// Modules register in a fixed order; a later registration of a name would
// replace an earlier one, so each module owns distinct names.
rpc::RpcRegistry RegisterMethods(const Services& services);

}  // namespace halvo::app
