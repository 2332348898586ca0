/*
 * Supplies what ProbeCache compares: one function lists where a command may be found, the other
 * stats such a list. ProbeCache::Get compares the stamps position by position with the saved ones,
 * so the order of paths matters.
 */
#include "execx/probe_cache.h"

#include <sys/stat.h>

#include <cstdlib>

namespace halvo::execx {
namespace {

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::vector<FileStamp> StampFiles(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat st {};
    FileStamp stamp;
    // stat follows links, so replacing a link's target changes the stamp. Any failure, not just a
    // missing file, leaves the default stamp with exists false.
    if (::stat(path.c_str(), &st) == 0) {
      stamp = {.exists = true,
               .dev = st.st_dev,
               .ino = st.st_ino,
               .size = st.st_size,
               .mode = st.st_mode,
               .mtime_ns = Nanoseconds(st.st_mtim),
               .ctime_ns = Nanoseconds(st.st_ctim)};
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

std::vector<std::string> CommandPaths(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return {std::string(name)};
  // posix_spawnp searches this default when PATH is unset.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = path.find(':');
    // When no colon is left, npos takes the whole rest: "/bin:" yields "/bin/x", then "./x".
    std::string_view dir = path.substr(0, colon);
    // An empty entry is the working directory.
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace halvo::execx
