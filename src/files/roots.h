// "fs.roots": the directories that runtimes offer to the file manager.
#pragma once

#include "core/context.h"
#include "protocol/fs_records.h"
#include "runtime/registry.h"

namespace halvo::files {

// The file roots of the requested runtimes, in request order, each with
// ref "<type>/<id>" as requested. A runtime that cannot be found, offers
// no roots or fails to list them contributes nothing; roots with an empty
// path are left out. Never fails.
protocol::FSRootsResult roots(const Context& ctx, const runtime::Registry& registry,
                              const protocol::FSRootsParams& p);

}  // namespace halvo::files
