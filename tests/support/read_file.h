// A test's look at what a file holds.
#pragma once

#include <filesystem>
#include <string>

namespace halvo::testsupport {

// The whole content of a file, read in large pieces (an executable is tens
// of MiB under the sanitizers); empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace halvo::testsupport
