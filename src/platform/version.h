// Build information stamped into the executable when it is built.
#pragma once

#include <string>

namespace halvo::version {

struct BuildInfo {
  std::string version;     // git describe: "v0.6.1", "v0.6.1-5-gabc1234", "v0.0.0-183-gabc1234" before any tag
  std::string commit;      // short commit hash
  std::string build_time;  // RFC 3339 in UTC
  std::string toolchain;   // compiler and its version
  std::string platform;    // "linux/amd64"
};

BuildInfo Get();

}  // namespace halvo::version
