#include "providers/compose/project_file.h"

#include <sys/stat.h>

#include "platform/atomic_file.h"

namespace halvo::compose {
namespace {

constexpr mode_t kNewFileMode = 0644;

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, const std::string& content) {
  auto r = WriteWhole(path, content, kNewFileMode, false);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace halvo::compose
