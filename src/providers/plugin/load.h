// Plugins at start-up: discovery, its log records, one provider each.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/logger.h"
#include "runtime/interfaces.h"

namespace halvo::plugin {

// One provider per manifest under "<data_dir>/plugins", disabled plugins
// included, each logged at info as "loaded plugin" with "name",
// "runtime_type" and "version". A discovery failure is logged at error as
// "loading plugins failed" with "err" and gives no plugins at all: one bad
// manifest must not leave the agent serving a guessed subset.
std::vector<std::shared_ptr<runtime::Provider>> LoadProviders(const std::filesystem::path& data_dir,
                                                              logger::Logger& log);

}  // namespace halvo::plugin
