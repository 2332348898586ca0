#include "app/services.h"

#include "agent/console_stream.h"
#include "agent/runtime_handlers.h"
#include "files/methods.h"
#include "methods/docker_resources.h"
#include "methods/plugins.h"
#include "methods/update.h"
#include "terminal/terminal_stream.h"

namespace halvo::app {

rpc::RpcRegistry registerMethods(const Services& services) {
  rpc::RpcRegistry methods;
  agent::registerCoreHandlers(methods, services.registry);
  files::RegisterMethods(methods, services.registry);
  if (services.terminals) terminal::registerTerminalMethods(methods, services.terminals, services.registry);
  agent::registerConsoleStream(methods, services.registry);
  methods::RegisterDockerResourceMethods(methods, services.registry);
  methods::RegisterPluginMethods(methods, services.registry);
  if (services.log) methods::RegisterUpdateMethods(methods, services.log);
  return methods;
}

}  // namespace halvo::app
