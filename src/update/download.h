// Fetching a new agent build into a temporary file beside the executable
// it is to replace, hashing it on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace halvo::update {

// The largest download taken.
inline constexpr std::uint64_t kMaxDownload = 256ull << 20;
// Temporary files are this prefix plus a random suffix.
inline constexpr std::string_view kTempPrefix = ".halvo-agent-update-";

struct Download {
  std::filesystem::path path;  // the temporary file, mode 0600
  std::string sha256;          // 64 lower-case hexadecimal characters
};

// GETs url with the agent's HTTP client (system trust store or
// SSL_CERT_FILE, proxy variables, redirects) and writes the body to a new
// temporary file in dir, flushed to disk. Only the first max_bytes of a
// longer body are read and kept (its checksum then tells). Fails, with no
// file left behind, with "download: <reason>" when the request or the body
// fails, "download: unexpected status <code>
// <reason>" for any status but 200, "download: empty response" for an
// empty body, and the file system's error when the file cannot be created.
Result<Download> DownloadTo(const Context& ctx, std::string_view url, const std::filesystem::path& dir,
                            std::uint64_t max_bytes = kMaxDownload);

}  // namespace halvo::update
