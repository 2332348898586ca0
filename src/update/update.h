// "agent.update": replacing the agent's own executable with a downloaded
// build whose SHA-256 matches, and exiting on request so that the service
// manager starts the new one.
//
// The executable on disk is either untouched (every failure, with the
// temporary download removed) or wholly replaced by one atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "platform/logger.h"
#include "protocol/agent_records.h"
#include "rpc/rpc.h"
#include "update/download.h"

namespace halvo::update {

// The path of the running executable with every symbolic link resolved.
// A path the kernel reports as deleted (the file was replaced under the
// running process) names the file now at that path.
Result<std::filesystem::path> ownExecutable();

struct Options {
  // The executable to replace.
  std::function<Result<std::filesystem::path>()> executable = ownExecutable;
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

// Checks params ("url is required", "a sha256 checksum (64 hex chars) is
// required to verify the download", "url must be http(s)": "invalid" wire
// errors, before anything is fetched), downloads beside the resolved
// executable, compares the digest ignoring case ("checksum mismatch:
// downloaded <sum>, expected <value>", "invalid"), makes the file 0755 and
// renames it over the executable ("replace binary: <reason>"). With
// "restart" it logs "agent updated, exiting so the supervisor starts the
// new binary" and starts a task that calls opts.exit after opts.exit_delay.
Result<protocol::AgentUpdateResult> Update(const Context& ctx, const protocol::AgentUpdateParams& params,
                                           logger::Logger& log, const Options& opts);

// Registers "agent.update" with the production options: this executable,
// this build's version, exit status 0.
void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<logger::Logger> log);

}  // namespace halvo::update
