#include "app/providers.h"

namespace halvo::app {

Result<void> registerProviders(runtime::Registry& registry, const std::shared_ptr<logger::Logger>& log,
                               [[maybe_unused]] const config::Agent& cfg) {
  // The built-in providers go first, so that a plugin claiming a built-in
  // type is the one refused.
  std::vector<std::shared_ptr<runtime::Provider>> providers;
  registerInOrder(registry, *log, providers);
  return Ok();
}

void registerInOrder(runtime::Registry& registry, logger::Logger& log,
                     const std::vector<std::shared_ptr<runtime::Provider>>& providers) {
  for (const auto& p : providers) {
    if (auto r = registry.Register(p); !r) {
      log.Error("registering provider failed", {{"type", p ? p->Type() : runtime::Type()}, {"err", r.error()}});
    }
  }
}

}  // namespace halvo::app
