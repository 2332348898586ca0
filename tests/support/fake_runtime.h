// In-process fakes of a provider and its runtimes, for tests of code that
// drives runtimes through the registry (request handlers, sessions).
//
// FakeRuntime implements only the operations every runtime has;
// FakeFullRuntime also offers every optional operation the request handlers
// use (Killer, Pauser, Reloader, ActionInvoker, Updater, Inspector,
// MetricsProvider, Execer, LogStreamer). Both record the calls they receive.
//
// Configuration fields (public members) are set before the fake is shared
// with other threads; the recorded calls are guarded and may be read at any
// time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "runtime/interfaces.h"

namespace halvo::fakes {

// The calls a fake received, in order, as short texts: "start",
// "stop SIGTERM", "kill SIGKILL", "invoke backup", "logs", "close logs".
class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;
  std::size_t Count(const std::string& call) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

class FakeRuntime : public runtime::Runtime {
 public:
  FakeRuntime(runtime::ID id, runtime::Type type) : id_(std::move(id)), type_(std::move(type)) {}

  // Returned by every operation instead of success when set.
  std::optional<Error> fail;
  runtime::Status status{.state = runtime::kStateRunning, .health = runtime::kHealthUnknown};

  runtime::ID ID() const override { return id_; }
  runtime::Type Type() const override { return type_; }
  Result<void> Start(const Context& ctx) override;
  // Recorded as "stop" or "stop <signal>".
  Result<void> Stop(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<void> Restart(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<runtime::Status> Status(const Context& ctx) override;

  std::vector<std::string> Calls() const { return log_->Calls(); }
  std::optional<runtime::StopOptions> LastStop() const;

 protected:
  // Records call and returns fail, if set.
  Result<void> Record(std::string call);

  // Shared with the log streams handed out, which may outlive the runtime.
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();

 private:
  const runtime::ID id_;
  const runtime::Type type_;
  mutable std::mutex mu_;
  std::optional<runtime::StopOptions> last_stop_;  // guarded by mu_
};

class FakeFullRuntime : public FakeRuntime,
                        public runtime::Killer,
                        public runtime::Pauser,
                        public runtime::Reloader,
                        public runtime::ActionInvoker,
                        public runtime::Updater,
                        public runtime::Inspector,
                        public runtime::MetricsProvider,
                        public runtime::Execer,
                        public runtime::LogStreamer {
 public:
  using FakeRuntime::FakeRuntime;

  runtime::Metrics metrics;
  json::RawJson inspect_doc{R"({"fake":true})"};
  // Runs the command; null answers exit code 0 without output.
  std::function<Result<runtime::ExecResult>(const Context&, const runtime::ExecSpec&)> on_exec;
  // What Logs streams: these entries in order, then the end of the log
  // (ErrEOF), or log_error when set, or, with log_blocks, a wait until the
  // reader's context ends (its error is returned then).
  std::vector<runtime::LogEntry> log_entries;
  std::optional<Error> log_error;
  bool log_blocks = false;
  // Returned by Logs itself when set.
  std::optional<Error> logs_open_error;

  Result<void> Kill(const Context& ctx, const std::string& signal) override;  // "kill <signal>"
  Result<void> Pause(const Context& ctx) override;
  Result<void> Resume(const Context& ctx) override;
  Result<void> Reload(const Context& ctx) override;
  Result<void> InvokeAction(const Context& ctx, const std::string& action) override;  // "invoke <action>"
  Result<void> Update(const Context& ctx, const runtime::Spec& spec) override;        // "update <name>"
  Result<json::RawJson> Inspect(const Context& ctx) override;
  Result<runtime::Metrics> Metrics(const Context& ctx) override;
  Result<runtime::ExecResult> Exec(const Context& ctx, const runtime::ExecSpec& spec) override;  // "exec <cmd...>"
  // "logs"; closing the stream records "close logs".
  Result<std::unique_ptr<runtime::LogStream>> Logs(const Context& ctx, const runtime::LogOptions& opts) override;

  std::optional<runtime::Spec> LastUpdate() const;
  std::optional<runtime::LogOptions> LastLogOptions() const;
  // Whether the context Exec ran under had a deadline, and how far away it
  // was when the call began.
  std::optional<Duration> LastExecTimeout() const;
  bool ExecHadDeadline() const;

 private:
  mutable std::mutex mu_;
  std::optional<runtime::Spec> last_update_;          // guarded by mu_
  std::optional<runtime::LogOptions> last_log_opts_;  // guarded by mu_
  std::optional<Duration> last_exec_timeout_;         // guarded by mu_
  bool exec_had_deadline_ = false;                    // guarded by mu_
};

class FakeProvider : public runtime::Provider {
 public:
  FakeProvider(runtime::Type type, runtime::CapabilitySet caps = {}) : type_(std::move(type)), caps_(caps) {}

  runtime::Availability availability{.available = true};
  // Returned by List instead of the descriptors when set.
  std::optional<Error> list_error;
  // Returned by Create when set; otherwise Create makes a FakeFullRuntime
  // whose identifier is created_id (or the spec's name when empty) and adds
  // it with Add.
  std::optional<Error> create_error;
  std::string created_id;

  // Makes rt reachable through Get and lists it (with this name) at the end
  // of the list. Returns rt.
  template <class R>
  std::shared_ptr<R> Add(std::shared_ptr<R> rt, std::string name = "") {
    AddRuntime(rt, std::move(name));
    return rt;
  }
  // Lists a descriptor that no runtime stands behind (for listing tests).
  void AddDescriptor(runtime::Descriptor d);

  runtime::Availability Availability(const Context& ctx) override;
  runtime::CapabilitySet Capabilities() const override { return caps_; }
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  // Unknown identifiers fail with `runtime: not found: runtime "<id>"`.
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  // Drops the runtime and its descriptor; unknown identifiers fail as in Get.
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return type_; }

  // "availability", "list", "create <name>", "get <id>", "remove <id>" with
  // " force" and " purge" appended as set.
  std::vector<std::string> Calls() const { return log_.Calls(); }
  std::size_t Count(const std::string& call) const { return log_.Count(call); }

 private:
  void AddRuntime(std::shared_ptr<runtime::Runtime> rt, std::string name);

  const runtime::Type type_;
  const runtime::CapabilitySet caps_;
  CallLog log_;
  mutable std::mutex mu_;
  std::vector<runtime::Descriptor> descriptors_;                       // guarded by mu_
  std::map<std::string, std::shared_ptr<runtime::Runtime>> runtimes_;  // guarded by mu_
};

}  // namespace halvo::fakes
