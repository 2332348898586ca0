/*
 * Replaces a compose file's text while carrying over the mode of the file already there.
 */
#include "providers/compose/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/atomic_file.h"

namespace halvo::compose {
namespace {

constexpr mode_t kNewFileMode = 0644;

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, const std::string& content) {
  mode_t mode = kNewFileMode;
  // The mask drops the file type bits: st_mode 0100600 gives 0600. When stat fails, the default
  // stays.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return ReplaceFile(path, content, mode);
}

}  // namespace halvo::compose
