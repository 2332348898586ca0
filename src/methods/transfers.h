// The file manager's transfer streams: "fs.download" sends a file (or a
// tar.gz of one or more paths) to the control plane, "fs.upload" receives
// one and puts it in place in one step once it is complete.
//
// Both run under the stream's granted roots and answer failures through
// the file manager's rules (methods/files.h). Handlers are safe for
// concurrent use.
#pragma once

#include "rpc/rpc.h"

namespace halvo::methods {

// Registers "fs.download" and "fs.upload".
void RegisterTransferMethods(rpc::RpcRegistry& methods);

}  // namespace halvo::methods
