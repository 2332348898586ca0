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

namespace halvo::app {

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
  if (services.log) methods::RegisterUpdateMethods(methods, services.log);
  return methods;
}

}  // namespace halvo::app
