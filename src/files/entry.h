// Directory entries as the file manager shows them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/time.h"

namespace halvo::files {

// Type and special-bit letters (d, L, D, p, S, u, g, c, t in that order, or
// "-" when none applies) followed by the nine rwx permission characters:
// "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw-rw-".
std::string ModeString(mode_t mode);

// One directory entry: what listing a directory and stating a path give.
struct Entry {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  // ModeString of the entry's mode.
  std::string mode;
  Time mod_time;
  bool is_dir = false;
  bool is_symlink = false;
};

// The entry for a file with these facts (taken without following a link),
// found at path; its modification time is shown in the host's local zone.
Entry MakeEntry(const std::string& name, const std::string& path, const struct stat& st);

}  // namespace halvo::files
