// Host commands run by providers that drive a command-line tool instead of
// an API (Compose through "docker compose", systemd through "systemctl" and
// "journalctl").
//
// Commands inherit the agent's environment and working directory, read
// /dev/null as their input, run in a process group of their own, and are
// killed with that group when the caller's context ends. Any number of
// commands may run at once; each call owns its process and buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace halvo::execx {

// How much of a command's output Run keeps; the rest is read and dropped,
// so a talkative command never blocks on a full pipe.
inline constexpr std::size_t kMaxStdout = 8 << 20;
inline constexpr std::size_t kMaxStderr = 64 << 10;

// A sink that forwards at most a fixed number of bytes to another sink and
// reports everything beyond as written without forwarding it. Not
// thread-safe.
class LimitWriter : public ByteSink {
 public:
  LimitWriter(ByteSink& w, std::int64_t left) : w_(w), left_(left) {}
  // Forwards the first Left() bytes of data at most and lowers Left() by
  // that many; returns data.size() unless the sink fails, whose failure is
  // returned as is.
  Result<std::size_t> Write(std::string_view data) override;
  std::int64_t Left() const { return left_; }

 private:
  ByteSink& w_;
  std::int64_t left_;
};

struct RunOutput {
  // Standard output, at most kMaxStdout bytes; also what was collected
  // before a failure.
  std::string out;
  // Unset on success (exit status 0 and all output read).
  std::optional<Error> err;
};

// Runs `name` (looked up on PATH unless it holds a "/") with `args` and
// waits for it. On failure err reads "<name> <args joined by spaces>:
// <detail>", the detail being the command's standard error (its first
// kMaxStderr bytes) without surrounding white space or, when that is empty,
// the failure itself: "exit status 2", "signal: killed" (ctx ended and the
// command was killed), the start failure ("start nope: executable file not
// found in $PATH"), or the read failure. The error is text only: it wraps
// nothing, so neither a context error nor a sentinel can be recognised in
// it. Blocks until the command and its output end or ctx ends.
RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

struct StreamOutput {
  // The command's standard output, read under the context given to
  // Stream: kErrEof at its end, the context's error once it ended. Standard
  // error is discarded.
  std::unique_ptr<ByteSource> out;
  // The same output, for a reader that waits for it to turn readable
  // itself and reads what is there (FdStream::ReadNow); closed by wait.
  std::shared_ptr<FdStream> pipe;
  // Waits for the command to end (killing it first if the context has
  // ended) and returns Ok for exit status 0, else the failure as text
  // ("exit status 1", "signal: killed"); then closes `out`, which ends a
  // read still blocked on it. Call it once, after reading; dropping it
  // without a call kills and reaps the command.
  std::function<Result<void>()> wait;
};

// Starts `name` with `args` and hands its standard output to the caller.
// Cancelling ctx kills the command (and its group) at once. Fails with the
// start failure unchanged ("start <name>: ...").
Result<StreamOutput> Stream(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace halvo::execx
