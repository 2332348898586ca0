// Directory entries as the control plane shows them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "protocol/fs_records.h"

namespace halvo::files {

// Type and special-bit letters (d, L, D, p, S, u, g, c, t in that order, or
// "-" when none applies) followed by the nine rwx permission characters:
// "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw-rw-".
std::string modeString(mode_t mode);

// The entry for a file with these facts (taken without following a link),
// found at path; its modification time is shown in the host's local zone.
protocol::FSEntry makeEntry(const std::string& name, const std::string& path, const struct stat& st);

}  // namespace halvo::files
