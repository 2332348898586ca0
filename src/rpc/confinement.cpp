/*
 * Copies the granted roots into a child context, independent of the caller's vector.
 */
#include "rpc/confinement.h"

namespace halvo::rpc {

Context WithConfinement(const Context& ctx, const std::vector<protocol::FileRoot>& roots) {
  if (roots.empty()) return ctx;
  return WithValue(ctx, Confinement{roots});
}

}  // namespace halvo::rpc
