/*
 * Claims a directory by name on construction and removes it on destruction, where a filesystem
 * error is ignored because a destructor must not throw.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

namespace halvo::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> n{0};
  path_ = fs::temp_directory_path() / fmt::format("halvo-test-{}-{}", ::getpid(), n++);
  // Process ids are reused, so an earlier run may have left files under this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace halvo::testsupport
