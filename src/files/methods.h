// The file manager's request and stream methods.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"

namespace halvo::files {

// Registers "fs.roots" (the directories the registry's runtimes expose),
// the file operations "fs.list" to "fs.delete", "fs.archive", "fs.extract",
// and the streams "fs.download" and "fs.upload".
void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::files
