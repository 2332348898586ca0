#include "app/services.h"

#include "methods/agent.h"
#include "methods/console.h"
#include "methods/docker_resources.h"
#include "methods/files.h"
#include "methods/logs.h"
#include "methods/plugins.h"
#include "methods/runtime.h"
#include "methods/terminal.h"
#include "methods/transfers.h"
#include "methods/update.h"
#include "update/update.h"

namespace halvo::app {

std::function<void(const std::filesystem::path&)> RestartInto(const Services& services) {
  if (!services.store) return update::ProductionOptions().restart;
  return [store = services.store, terminals = services.terminals,
          log = services.log](const std::filesystem::path& installed) {
    // The next image reads the sessions' kept output from the store.
    if (terminals) terminals->SaveAll();
    const Error err = update::ExecInPlace(installed, store.get());
    // Still here: this build goes on serving, and the one in place on disk
    // starts with the next restart.
    if (log) log->Error("running the new binary failed", {{"path", installed.string()}, {"err", err}});
  };
}

rpc::RpcRegistry RegisterMethods(const Services& services) {
  rpc::RpcRegistry methods;
  methods::RegisterAgentMethods(methods);
  methods::RegisterRuntimeMethods(methods, services.registry);
  methods::RegisterLogMethods(methods, services.registry);
  methods::RegisterFileMethods(methods, services.registry);
  methods::RegisterTransferMethods(methods);
  if (services.terminals) methods::RegisterTerminalMethods(methods, services.terminals, services.registry);
  methods::RegisterConsoleMethods(methods, services.registry);
  methods::RegisterDockerResourceMethods(methods, services.registry);
  methods::RegisterPluginMethods(methods, services.registry);
  if (services.log) {
    auto options = update::ProductionOptions();
    if (services.store) options.restart = RestartInto(services);
    methods::RegisterUpdateMethods(methods, services.log, std::move(options));
  }
  return methods;
}

}  // namespace halvo::app
