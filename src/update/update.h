// Self-update: replacing the agent's own executable with a downloaded build
// whose SHA-256 matches, and on request running it in place of the running
// agent: the process replaces its image (same process id), passing on the
// descriptors that must outlive it (the daemons' pipes, the terminals of
// named sessions), so that nothing the agent supervises notices.
//
// The executable on disk is either untouched (every failure, with the
// temporary download removed) or wholly replaced by one atomic rename,
// after a self-test of the download proved it runs; the build it replaced
// is kept beside it, and a new build that does not come back connected
// gives its place back to it (rollback.h).
// Update may run on any thread; concurrent updates race for the rename and
// the last one wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "platform/fd_store.h"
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
  // Run the new build once installed.
  bool restart = false;
};

// What was installed.
struct Installed {
  // Version of the build that was running.
  std::string previous_version;
  // The path that now holds the new executable.
  std::string installed_path;
  // Whether the restart was scheduled; false when asked but no task could
  // be started for it (the new build then starts with the next restart).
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
  // Between the reply and the restart, so the reply reaches the control
  // plane.
  Duration exit_delay = std::chrono::seconds(2);
  // Runs the installed executable in place of the running agent, at once
  // and without an orderly shutdown; returns only when that failed (the
  // running agent then goes on serving).
  std::function<void(const std::filesystem::path& installed)> restart;
  // Checks, before it replaces anything, that the downloaded file can be
  // run at all; null checks nothing.
  std::function<Result<void>(const std::filesystem::path& file)> check_executable;
};

// The options of the running agent: this executable, this build's version,
// the download's self-test as the check, and a restart that ends the process
// with status 0 (app::RegisterMethods replaces it with the exec in place).
Options ProductionOptions();

// The variable that makes the agent answer a self-test instead of
// starting: with "HALVO_AGENT_SELF_TEST=1" in its environment it writes
// its version and a newline to standard output and exits 0. The agent
// takes no arguments and is never started with it by anything but an
// update, so no start can take the trial for a real one.
inline constexpr std::string_view kSelfTestVariable = "HALVO_AGENT_SELF_TEST";
inline constexpr Duration kSelfTestLimit = std::chrono::seconds(10);
inline constexpr std::size_t kMaxSelfTestAnswer = 256;

// Runs path's self-test (an environment of kSelfTestVariable alone, no
// descriptors but its standard output, in a group of its own) and
// returns the version it answered. Fails with "new executable cannot be
// run: <reason>" when it cannot be started, does not end within limit
// (it is killed), ends with a signal or another status than 0 (a build
// cut short, a missing library, a build from before the self-test
// existed), or answers no version (one printable word).
Result<std::string> SelfTest(const std::filesystem::path& path, Duration limit);

// Replaces the process image with path, as the agent's own executable is
// started (no arguments, this environment), passing every descriptor of
// store (may be null) by inheritance.
// Returns only on failure, with "exec <path>: <reason>"; the store's
// descriptors are then private to the agent again.
Error ExecInPlace(const std::filesystem::path& path, FdStore* store);

// Replaces the process image with path as this process was started (no
// arguments, this environment, every descriptor as it is): the roll-back
// at start-up, before the agent has taken or opened anything. Returns only
// on failure, with "exec <path>: <reason>".
Error ExecAsStarted(const std::filesystem::path& path);

// Checks the request ("url is required", "a sha256 checksum (64 hex chars)
// is required to verify the download", "url must be http(s)", each marked
// kErrInvalidRequest, before anything is fetched), downloads beside the
// resolved executable, compares the digest ignoring case ("checksum
// mismatch: downloaded <sum>, expected <value>", marked
// kErrChecksumMismatch), makes the file 0755, checks that it runs
// (opts.check_executable), keeps the executable as the previous build,
// marks the update pending (rollback.h) and renames the download over the
// executable ("replace binary: <reason>"). With "restart" it logs "agent
// updated, exiting so the supervisor starts the new binary" (the text logs
// have always had) and starts a task that calls opts.restart after
// opts.exit_delay.
Result<Installed> Update(const Context& ctx, const Request& request, logger::Logger& log, const Options& opts);

}  // namespace halvo::update
