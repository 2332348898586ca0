// Self-update: replacing the agent's own executable with a downloaded build
// whose SHA-256 matches, and exiting on request so that the service manager
// starts the new one.
//
// The executable on disk is either untouched (every failure, with the
// temporary download removed) or wholly replaced by one atomic rename.
// Update may run on any thread; concurrent updates race for the rename and
// the last one wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "platform/logger.h"
#include "update/download.h"

namespace halvo::update {

// A request that cannot be acted upon (a missing URL or checksum, a scheme
// other than http(s)), refused before anything is fetched. Such an error's
// text is its message alone: the sentinel only marks it, as the caller
// shows the message to whoever asked.
inline const Error kErrInvalidRequest{"update: invalid request"};
// The download's digest is not the one the request names.
inline const Error kErrChecksumMismatch{"update: checksum mismatch"};

// What to install.
struct Request {
  // Where to download the new executable: http:// or https://.
  std::string url;
  // Expected SHA-256 of the download, 64 hexadecimal characters in any case.
  std::string sha256;
  // The new build's version, only logged.
  std::string version;
  // Exit after installing, for the service manager to start the new build.
  bool restart = false;
};

// What was installed.
struct Installed {
  // Version of the build that was running.
  std::string previous_version;
  // The path that now holds the new executable.
  std::string installed_path;
  // Whether the exit was scheduled; false when asked but no task could be
  // started for it (the new build then starts with the next restart).
  bool restarting = false;
  friend bool operator==(const Installed&, const Installed&) = default;
};

// The path of the running executable with every symbolic link resolved.
// A path the kernel reports as deleted (the file was replaced under the
// running process) names the file now at that path.
Result<std::filesystem::path> OwnExecutable();

struct Options {
  // The executable to replace.
  std::function<Result<std::filesystem::path>()> executable = OwnExecutable;
  // The running build's version, reported as "previousVersion".
  std::string version;
  std::uint64_t max_bytes = kMaxDownload;
  // Bounds download and installation; the request's own end does not.
  Duration limit = std::chrono::minutes(10);
  // Between the reply and the exit, so the reply reaches the control plane.
  Duration exit_delay = std::chrono::seconds(2);
  // Ends the process, at once and without an orderly shutdown.
  std::function<void()> exit;
};

// The options of the running agent: this executable, this build's version,
// exit status 0.
Options ProductionOptions();

// Checks the request ("url is required", "a sha256 checksum (64 hex chars)
// is required to verify the download", "url must be http(s)", each marked
// ErrInvalidRequest, before anything is fetched), downloads beside the
// resolved executable, compares the digest ignoring case ("checksum
// mismatch: downloaded <sum>, expected <value>", marked
// ErrChecksumMismatch), makes the file 0755 and renames it over the
// executable ("replace binary: <reason>"). With "restart" it logs "agent
// updated, exiting so the supervisor starts the new binary" and starts a
// task that calls opts.exit after opts.exit_delay.
Result<Installed> Update(const Context& ctx, const Request& request, logger::Logger& log, const Options& opts);

}  // namespace halvo::update
