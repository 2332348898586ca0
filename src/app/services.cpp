#include "app/services.h"

#include "agent/console_stream.h"
#include "agent/runtime_handlers.h"

namespace halvo::app {

rpc::RpcRegistry registerMethods(const Services& services) {
  rpc::RpcRegistry methods;
  agent::registerCoreHandlers(methods, services.registry);
  agent::registerConsoleStream(methods, services.registry);
  return methods;
}

}  // namespace halvo::app
