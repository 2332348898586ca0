#include "providers/plugin/listing.h"

#include "providers/plugin/provider.h"
#include "rpc/handler.h"

namespace halvo::plugin {

protocol::PluginsResult listPlugins(const Context& ctx, const runtime::Registry& registry) {
  protocol::PluginsResult out;
  for (const auto& p : registry.Providers()) {
    auto plugin = std::dynamic_pointer_cast<Provider>(p);
    if (!plugin) continue;
    const auto m = plugin->Manifest();
    const auto avail = plugin->Availability(ctx);
    out.plugins.push_back({
        .name = m.name,
        .version = m.version,
        .runtime_type = m.runtime_type.str(),
        .path = m.executable,
        .enabled = avail.available,
        .status = avail.available ? "ready" : "unavailable",
        .message = avail.message,
    });
  }
  return out;
}

void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry) {
  methods.call("agent.plugins", rpc::Call<rpc::NoParams>([registry](const Context& ctx, rpc::NoParams) {
                 return Result<protocol::PluginsResult>(listPlugins(ctx, *registry));
               }));
}

}  // namespace halvo::plugin
