// The map from runtime type to the one provider that serves it.
//
// Filled once at process start and only read afterwards; providers stay
// registered for the life of the process. All methods are thread-safe:
// lookups share a read lock, registration takes the write lock, and no
// provider is ever called while a lock is held.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/error.h"
#include "runtime/interfaces.h"
#include "runtime/types.h"

namespace halvo::runtime {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds provider under the type it reports. Fails with
  // "runtime: invalid spec: nil provider" for a null provider, with the
  // Type::Validate error for a malformed type, and with
  // `runtime: already exists: provider "docker"` when the type is taken
  // (the first provider keeps it).
  Result<void> Register(std::shared_ptr<Provider> provider);

  // The provider registered under exactly this type (case and all), or
  // `runtime: not found: provider "x"`.
  Result<std::shared_ptr<Provider>> Get(const Type& type) const;

  // Every registered provider, ordered by type in ascending byte order.
  std::vector<std::shared_ptr<Provider>> Providers() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Type, std::shared_ptr<Provider>> providers_;  // guarded by mu_
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

}  // namespace halvo::runtime
