#include "runtime/registry.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "runtime/errors.h"

namespace halvo::runtime {

Result<void> Registry::Register(std::shared_ptr<Provider> provider) {
  if (!provider) return Fail(WrapSuffix(kErrInvalidSpec, "nil provider"));
  // Asked once, outside the lock: providers are never called under it.
  Type type = provider->Type();
  if (auto r = type.Validate(); !r) return r;

  std::unique_lock lock(mu_);
  if (providers_.contains(type)) {
    return Fail(WrapSuffix(kErrAlreadyExists, fmt::format("provider {}", Quote(type.str()))));
  }
  providers_.emplace(std::move(type), std::move(provider));
  return Ok();
}

Result<std::shared_ptr<Provider>> Registry::Get(const Type& type) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(type);
  if (it == providers_.end()) {
    return Fail(WrapSuffix(kErrNotFound, fmt::format("provider {}", Quote(type.str()))));
  }
  return it->second;
}

std::vector<std::shared_ptr<Provider>> Registry::Providers() const {
  std::shared_lock lock(mu_);
  // The map's order is std::string's, which compares bytes as unsigned
  // values: exactly ascending byte order.
  std::vector<std::shared_ptr<Provider>> out;
  out.reserve(providers_.size());
  for (const auto& [type, provider] : providers_) out.push_back(provider);
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace halvo::runtime
