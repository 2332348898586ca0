// The stored form of a daemon: "spec.json" in the daemon's own directory.
//
// Thread-safe as far as the file system is: two writers of the same file
// each leave a whole file, the later rename wins.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "providers/daemon/spec.h"

namespace halvo::daemon {

inline constexpr std::string_view kSpecFileName = "spec.json";

// Writes spec as "spec.json" in dir, mode 0640, replacing the old file
// atomically: the text goes to a temporary file in the same directory,
// which is synced and then renamed over the old one, so a crash at any
// moment leaves either the old spec or the new one, never a part of either.
// Fails with "daemon: write spec: <reason>"; no temporary file is left then.
Result<void> WriteSpecFile(const std::filesystem::path& dir, const Spec& spec);

// Reads and decodes the "spec.json" in dir. Read failures come back as
// {false, error}, decoding failures as {true, error}, so that the loader can
// tell a missing spec from a bad one.
struct SpecFileError {
  bool read = false;  // the file was read; it did not decode
  Error err;
};
std::expected<Spec, SpecFileError> ReadSpecFile(const std::filesystem::path& dir);

}  // namespace halvo::daemon
