/*
 * Asks each requested runtime that implements FileRooter for its roots and flattens the answers
 * into one list, passing over whatever gives none.
 */
#include "files/roots.h"

#include <memory>

#include "runtime/interfaces.h"

namespace halvo::files {

protocol::FSRootsResult roots(const Context& ctx, const runtime::Registry& registry,
                              const protocol::FSRootsParams& p) {
  protocol::FSRootsResult out;
  for (const auto& want : p.runtimes) {
    auto provider = registry.Get(want.type);
    if (!provider) continue;
    auto rt = (*provider)->Get(ctx, want.id);
    if (!rt) continue;
    // Listing roots is an optional ability: a runtime whose class lacks FileRooter gives null
    // here, not an exception.
    auto* rooter = dynamic_cast<runtime::FileRooter*>(rt->get());
    if (rooter == nullptr) continue;
    auto found = rooter->FileRoots(ctx);
    if (!found) continue;
    for (const auto& r : *found) {
      if (r.path.empty()) continue;
      out.roots.push_back(protocol::FileRoot{want.type + "/" + want.id, r.label, r.path, r.protect});
    }
  }
  return out;
}

}  // namespace halvo::files
