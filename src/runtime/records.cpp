/*
 * Rejects a spec with a bad type or name, stopping at the first failure.
 */
#include "runtime/records.h"

#include <string_view>

#include "core/strings.h"
#include "runtime/errors.h"

namespace halvo::runtime {
namespace {

constexpr std::size_t kMaxNameBytes = 128;

}  // namespace

Result<void> Spec::Validate() const {
  if (auto r = type.Validate(); !r) return r;
  // Only the check trims; name itself keeps its outer spaces.
  const std::string_view trimmed = TrimUnicodeSpace(name);
  // Sizes are bytes: 64 two-byte letters fit, 65 do not.
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return Fail(WrapSuffix(kErrInvalidSpec, "name must be 1-128 non-blank characters"));
  }
  return Ok();
}

}  // namespace halvo::runtime
