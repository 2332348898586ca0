/*
 * Answers the plugin listing by asking plugin::ListPlugins afresh on each call and converting
 * every entry with ToWire, in the order received. Nothing is cached between calls, so the answer
 * reflects the state at the time of the request.
 */
#include "methods/plugins.h"

#include <string>
#include <utility>

#include "protocol/agent_records.h"
#include "protocol/methods.h"
#include "providers/plugin/listing.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

// "enabled" and "status" say whether the plugin answers now; a plugin its
// manifest disables is simply one that does not.
protocol::PluginInfo ToWire(plugin::LoadedPlugin loaded) {
  // Read once so that enabled and status cannot disagree: true gives "ready", false "unavailable".
  // The argument is taken by value, which lets its strings be moved into the record.
  const bool available = loaded.availability.available;
  return {
      .name = std::move(loaded.manifest.name),
      .version = std::move(loaded.manifest.version),
      .runtime_type = loaded.manifest.runtime_type.str(),
      .path = std::move(loaded.manifest.executable),
      .enabled = available,
      .status = available ? "ready" : "unavailable",
      .message = std::move(loaded.availability.message),
  };
}

}  // namespace

void RegisterPluginMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry) {
  auto list = [registry = std::move(registry)](const Context& ctx, rpc::NoParams) -> Result<protocol::PluginsResult> {
    protocol::PluginsResult out;
    for (auto& loaded : plugin::ListPlugins(ctx, *registry)) out.plugins.push_back(ToWire(std::move(loaded)));
    return out;
  };
  methods.Call(std::string(protocol::kMethodAgentPlugins), rpc::Call<rpc::NoParams>(std::move(list)));
}

}  // namespace halvo::methods
