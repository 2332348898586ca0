#include "app/services.h"

#include "methods/agent.h"
#include "methods/console.h"
#include "methods/files.h"
#include "methods/logs.h"
#include "methods/runtime.h"
#include "methods/terminal.h"
#include "methods/transfers.h"
#include "providers/docker/resource_methods.h"
#include "providers/plugin/listing.h"
#include "update/update.h"

namespace halvo::app {

rpc::RpcRegistry registerMethods(const Services& services) {
  rpc::RpcRegistry methods;
  methods::RegisterAgentMethods(methods);
  methods::RegisterRuntimeMethods(methods, services.registry);
  methods::RegisterLogMethods(methods, services.registry);
  methods::RegisterFileMethods(methods, services.registry);
  methods::RegisterTransferMethods(methods);
  if (services.terminals) methods::RegisterTerminalMethods(methods, services.terminals, services.registry);
  methods::RegisterConsoleMethods(methods, services.registry);
  docker::RegisterMethods(methods, services.registry);
  plugin::RegisterMethods(methods, services.registry);
  if (services.log) update::RegisterMethods(methods, services.log);
  return methods;
}

}  // namespace halvo::app
