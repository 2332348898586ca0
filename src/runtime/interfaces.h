// The operations of runtimes and providers.
//
// Every provider serves exactly one runtime type and every runtime belongs
// to exactly one provider. Runtimes and providers are held by shared_ptr and
// are called from many request tasks at once: implementations guard their
// own state and must be thread-safe unless a class says otherwise.
//
// Every operation that can block takes the caller's Context first and gives
// up when it ends, returning the context's error (possibly wrapped).
//
// Optional operations. A runtime offers an optional operation by also
// inheriting its interface below (Execer, Pauser, ...); callers find it with
// a cross-cast, never by looking at capability bits:
//
//   if (auto execer = As<Execer>(rt)) { auto res = execer->Exec(ctx, spec); }
//   else { return Fail(WrapSuffix(kErrNotSupported, ...)); }
//
// The interfaces must be inherited publicly for the cast to find them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "runtime/capability.h"
#include "runtime/records.h"
#include "runtime/types.h"

namespace halvo::runtime {

// One managed workload.
class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual runtime::ID ID() const = 0;
  // Stops (as Stop does, with opts) and starts the runtime again.
  virtual Result<void> Restart(const Context& ctx, const StopOptions& opts) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<runtime::Status> Status(const Context& ctx) = 0;
  // Stops gracefully; opts says how long that may take and with which
  // signal, as far as the provider honours them.
  virtual Result<void> Stop(const Context& ctx, const StopOptions& opts) = 0;
  virtual runtime::Type Type() const = 0;
};

// The one source of runtimes of one type.
class Provider {
 public:
  virtual ~Provider() = default;

  // Whether the provider can serve now. Never fails: a provider that cannot
  // reach its outside system reports that here.
  virtual runtime::Availability Availability(const Context& ctx) = 0;
  // What the provider advertises; see capability.h.
  virtual CapabilitySet Capabilities() const = 0;
  // Creates a runtime from spec. A spec the provider cannot use fails with
  // kErrInvalidSpec, a name in use with kErrAlreadyExists (both wrapped).
  virtual Result<std::shared_ptr<Runtime>> Create(const Context& ctx, const Spec& spec) = 0;
  // The runtime with this identifier; kErrNotFound (wrapped) if there is none.
  virtual Result<std::shared_ptr<Runtime>> Get(const Context& ctx, const runtime::ID& id) = 0;
  // Every runtime the provider manages, with its current status.
  virtual Result<std::vector<Descriptor>> List(const Context& ctx) = 0;
  // Removes a runtime; kErrNotFound (wrapped) if there is none.
  virtual Result<void> Remove(const Context& ctx, const runtime::ID& id, const RemoveOptions& opts) = 0;
  // The type this provider serves; constant for the provider's life.
  virtual runtime::Type Type() const = 0;
};

// A sequence of log lines. Used by one reader at a time; Close may be
// called from another thread.
class LogStream {
 public:
  virtual ~LogStream() = default;

  // Blocks until the next entry is available and returns it. Returns kErrEof
  // (unwrapped) when no entry will ever come, the context's error when ctx
  // ends first, and other failures as they occur.
  virtual Result<LogEntry> Next(const Context& ctx) = 0;
  // Appends to out what Next would return one after the other without
  // waiting, waiting as Next does only for the first entry, and fails as
  // Next does. A stream that holds many lines at once hands them all over
  // in one step, so that a fast log costs one wake-up per batch rather than
  // per line; the default takes a single entry.
  virtual Result<void> NextBatch(const Context& ctx, std::vector<LogEntry>& out) {
    auto entry = Next(ctx);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
    return Ok();
  }
  // Whether the stream can wait for entries without a thread (TakeOrPark).
  virtual bool CanPark() const { return false; }
  // Without waiting: appends the entries available now and returns true,
  // fails with kErrEof once no entry will ever come, or, when none is
  // available, returns false after arranging for wake to be called once,
  // from any thread and possibly before TakeOrPark has returned, when some
  // may be. A wake-up may find nothing new; the caller then parks again.
  // Only for streams whose CanPark is true.
  virtual Result<bool> TakeOrPark(std::vector<LogEntry>& out, std::function<void()> wake) {
    (void)out;
    (void)wake;
    return Fail(Error("log stream cannot wait without a thread"));
  }
  // Releases the stream. Safe to call while nothing is pending and more
  // than once.
  virtual Result<void> Close() = 0;
};

// A byte stream to and from a runtime's console. Read returns kErrEof when
// the console ends. One reader and one writer may work at the same time;
// Close ends the console and makes a blocked Read or Write return. A Write
// that waits for the runtime to take its input gives up when the context
// the console was opened with ends: a program that never reads its input
// must not hold the writer (and its stream) forever.
class Console : public ByteSource, public ByteSink {
 public:
  virtual Result<void> Close() = 0;
};

// An interactive terminal inside a runtime. Same threading as Console. A
// terminal outlives the request that opened it (a terminal session keeps
// it), so each write carries the context of whoever writes.
class Terminal : public ByteSource {
 public:
  // Writes all of data to the terminal's input, waiting for room as long as
  // needed but no longer than ctx lasts (ctx's error then; an unknown
  // prefix may have been written).
  virtual Result<void> Write(const Context& ctx, std::string_view data) = 0;
  virtual Result<void> Resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<void> Close() = 0;
};

// Optional runtime operations. A runtime that lacks one is answered with
// kErrNotSupported by the caller.

class ConsoleProvider {
 public:
  virtual ~ConsoleProvider() = default;
  // Attaches to the runtime's console; the caller closes it.
  virtual Result<std::unique_ptr<runtime::Console>> Console(const Context& ctx) = 0;
};

class Execer {
 public:
  virtual ~Execer() = default;
  // Runs a command inside the runtime and waits for it to end. A non-zero
  // exit code is a result; failing to run the command is an error.
  virtual Result<ExecResult> Exec(const Context& ctx, const ExecSpec& spec) = 0;
};

class FileRooter {
 public:
  virtual ~FileRooter() = default;
  // The directories the runtime exposes to the file manager.
  virtual Result<std::vector<FileRoot>> FileRoots(const Context& ctx) = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  // The provider's full description of the runtime, as a JSON value.
  virtual Result<json::RawJson> Inspect(const Context& ctx) = 0;
};

class Killer {
 public:
  virtual ~Killer() = default;
  // Sends the named signal ("SIGKILL", "SIGHUP") to the runtime.
  virtual Result<void> Kill(const Context& ctx, const std::string& signal) = 0;
};

class LogStreamer {
 public:
  virtual ~LogStreamer() = default;
  // Opens the runtime's log; the caller closes the stream.
  virtual Result<std::unique_ptr<LogStream>> Logs(const Context& ctx, const LogOptions& opts) = 0;
};

class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual Result<runtime::Metrics> Metrics(const Context& ctx) = 0;
};

class Reloader {
 public:
  virtual ~Reloader() = default;
  // Asks the runtime to reload its configuration without a restart.
  virtual Result<void> Reload(const Context& ctx) = 0;
};

class TerminalProvider {
 public:
  virtual ~TerminalProvider() = default;
  // Opens an interactive terminal inside the runtime; the caller closes it.
  virtual Result<std::unique_ptr<runtime::Terminal>> Terminal(const Context& ctx, const TerminalSpec& spec) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Applies a changed spec to an existing runtime.
  virtual Result<void> Update(const Context& ctx, const Spec& spec) = 0;
};

class ActionInvoker {
 public:
  virtual ~ActionInvoker() = default;
  // Runs a provider-specific action that has no interface of its own.
  virtual Result<void> InvokeAction(const Context& ctx, const std::string& action) = 0;
};

class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual Result<void> Pause(const Context& ctx) = 0;
  virtual Result<void> Resume(const Context& ctx) = 0;
};

// The optional interface I of a runtime, or null when it does not offer it.
// The result shares ownership with rt.
template <class I>
std::shared_ptr<I> As(const std::shared_ptr<Runtime>& rt) {
  return std::dynamic_pointer_cast<I>(rt);
}

}  // namespace halvo::runtime
