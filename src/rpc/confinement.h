// The file roots granted with a request or stream travel in its context, so
// that every file operation below the handler can find them.
#pragma once

#include <vector>

#include "core/context.h"
#include "protocol/envelope.h"

namespace halvo::rpc {

// The roots the control plane granted for one request or stream.
struct Confinement {
  std::vector<protocol::FileRoot> roots;
};

// ctx itself when roots is empty (unconfined), else a child carrying them.
Context WithConfinement(const Context& ctx, const std::vector<protocol::FileRoot>& roots);

}  // namespace halvo::rpc
