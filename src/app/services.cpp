#include "app/services.h"

#include "agent/console_stream.h"
#include "agent/runtime_handlers.h"
#include "methods/files.h"
#include "methods/transfers.h"
#include "providers/docker/resource_methods.h"
#include "providers/plugin/listing.h"
#include "terminal/terminal_stream.h"
#include "update/update.h"

namespace halvo::app {

rpc::RpcRegistry registerMethods(const Services& services) {
  rpc::RpcRegistry methods;
  agent::registerCoreHandlers(methods, services.registry);
  methods::RegisterFileMethods(methods, services.registry);
  methods::RegisterTransferMethods(methods);
  if (services.terminals) terminal::registerTerminalMethods(methods, services.terminals, services.registry);
  agent::registerConsoleStream(methods, services.registry);
  docker::RegisterMethods(methods, services.registry);
  plugin::RegisterMethods(methods, services.registry);
  if (services.log) update::RegisterMethods(methods, services.log);
  return methods;
}

}  // namespace halvo::app
