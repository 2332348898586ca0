// The agent's configuration, read once at start from environment variables.
//
// Every variable is "HALVO_" followed by its own name ("AGENT_SERVER_URL",
// ...). A variable that is present but empty counts as present: its empty
// value is used, not the default. Values are not trimmed.
//
//   HALVO_AGENT_SERVER_URL          control plane base URL    (no default)
//   HALVO_AGENT_TOKEN               bearer token              (empty)
//   HALVO_AGENT_HEARTBEAT_INTERVAL  duration text, >= 1s      (30s)
//   HALVO_AGENT_DATA_DIR            provider state directory  (/var/lib/halvo-agent)
//   HALVO_AGENT_LOG_LEVEL           debug|info|warn|error     (info)
//   HALVO_AGENT_LOG_FORMAT          json|text                 (json)
//   HALVO_AGENT_DENY                what the control plane may not do, comma-separated
//                                   (terminals, console, exec, create, files,
//                                   files.write, update, plugin:<runtime type>)  (nothing)
//   HALVO_AGENT_FILE_ROOTS          absolute directories, colon-separated, that
//                                   every file operation is confined to   (none: /)
//
// The token is a secret: no error text produced here ever contains it.
// The records are plain values; copy them freely between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace halvo::config {

// The prefix joined to every variable's own name at lookup.
inline constexpr std::string_view kEnvPrefix = "HALVO_";

inline constexpr std::string_view kDefaultDataDir = "/var/lib/halvo-agent";
inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr Duration kMinHeartbeatInterval = std::chrono::seconds(1);

struct Log {
  std::string level = "info";   // exactly "debug", "info", "warn" or "error"
  std::string format = "json";  // exactly "json" or "text"

  // Fails with `log level "X": must be debug, info, warn or error`, then
  // with `log format "X": must be json or text`. Only the exact lower-case
  // words pass.
  Result<void> Validate() const;
};

// The host owner's limits on the control plane: what no request may do,
// whatever its token allows.
struct Policy {
  // Families of methods refused: each one of kDenyFamilies, or "plugin:"
  // followed by a plugin's runtime type. In the order given, without
  // repeats.
  std::vector<std::string> deny;
  // Directories (absolute, cleaned of a trailing "/") that every file
  // operation is confined to, on top of the roots a request is granted;
  // empty: no confinement of the host's own.
  std::vector<std::string> file_roots;

  bool Denies(std::string_view family) const;
  // Fails with `deny "X": must be ... (HALVO_AGENT_DENY)` or `file root
  // "X": must be an absolute path (HALVO_AGENT_FILE_ROOTS)`.
  Result<void> Validate() const;
};

inline constexpr std::string_view kDenyFamilies[] = {"terminals", "console",     "exec",  "create",
                                                     "files",     "files.write", "update"};
inline constexpr std::string_view kDenyPluginPrefix = "plugin:";

struct Agent {
  std::string server_url;  // scheme http, https, ws or wss
  std::string token;       // may be empty
  Duration heartbeat_interval = kDefaultHeartbeatInterval;
  std::string data_dir = std::string(kDefaultDataDir);
  Log log;
  Policy policy;

  // The first problem found, in this order: empty server url, unparsable
  // server url, wrong scheme (any letter case of the four accepted),
  // heartbeat interval below 1s, then the log settings, then the policy.
  // Token and data directory are not checked.
  Result<void> Validate() const;
};

// Looks one variable up by its full name; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the configuration from the process environment. See AgentFromLookup.
Result<Agent> AgentFromEnv();

// Reads the configuration through `lookup`, so tests can drive it from a
// table. A heartbeat interval that does not parse is reported as
// `HALVO_AGENT_HEARTBEAT_INTERVAL: <parser message>` and validation is then
// skipped; otherwise the assembled record must pass Validate().
Result<Agent> AgentFromLookup(const Lookup& lookup);

}  // namespace halvo::config
