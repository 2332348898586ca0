// Docker containers as runtimes of the type "docker".
//
// The provider and its runtimes keep no state of their own: every operation
// asks the Engine afresh through the shared Client, and a runtime handle
// stays valid as long as the Engine knows its identifier. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/task_group.h"
#include "providers/docker/client.h"
#include "runtime/interfaces.h"

namespace halvo::docker {

inline const runtime::Type kType{"docker"};

// The Engine's state word and health word as the runtime model's.
runtime::State MapState(std::string_view engine_state);
runtime::Health MapHealth(const std::optional<HealthRecord>& health);
runtime::Status StatusFromDetail(const ContainerDetail& d);
runtime::Metrics MetricsFromStats(const StatsSample& s);
std::vector<runtime::FileRoot> FileRootsFromMounts(const std::vector<Mount>& mounts);

class Provider : public runtime::Provider, public std::enable_shared_from_this<Provider> {
 public:
  explicit Provider(std::shared_ptr<docker::Client> client);

  // The Engine client, for the resource methods.
  const std::shared_ptr<docker::Client>& Client() const { return client_; }
  // Tasks that outlive a call (an exec's input copier).
  TaskGroup& Tasks() { return tasks_; }

  runtime::Availability Availability(const Context& ctx) override;
  runtime::CapabilitySet Capabilities() const override;
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return kType; }

 private:
  std::shared_ptr<docker::Client> client_;
  TaskGroup tasks_;
};

std::shared_ptr<Provider> NewProvider(std::shared_ptr<docker::Client> client);

// One container, named by the identifier or name it was asked for with.
class ContainerRuntime : public runtime::Runtime,
                         public runtime::Pauser,
                         public runtime::Killer,
                         public runtime::Inspector,
                         public runtime::FileRooter,
                         public runtime::MetricsProvider,
                         public runtime::Execer,
                         public runtime::TerminalProvider,
                         public runtime::ConsoleProvider,
                         public runtime::LogStreamer {
 public:
  ContainerRuntime(std::shared_ptr<Provider> provider, std::string id)
      : provider_(std::move(provider)), client_(provider_->Client()), id_(std::move(id)) {}

  runtime::ID ID() const override { return runtime::ID(id_); }
  runtime::Type Type() const override { return kType; }
  Result<runtime::Status> Status(const Context& ctx) override;
  Result<void> Start(const Context& ctx) override;
  // Writes the container's stop command to its console when it has one and
  // waits for it to stop; otherwise, or when that does not work in time,
  // the Engine stops it.
  Result<void> Stop(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<void> Restart(const Context& ctx, const runtime::StopOptions& opts) override;
  Result<void> Pause(const Context& ctx) override;
  Result<void> Resume(const Context& ctx) override;
  Result<void> Kill(const Context& ctx, const std::string& signal) override;
  Result<json::RawJson> Inspect(const Context& ctx) override;
  Result<std::vector<runtime::FileRoot>> FileRoots(const Context& ctx) override;
  Result<runtime::Metrics> Metrics(const Context& ctx) override;

  Result<runtime::ExecResult> Exec(const Context& ctx, const runtime::ExecSpec& spec) override;
  Result<std::unique_ptr<runtime::Terminal>> Terminal(const Context& ctx, const runtime::TerminalSpec& spec) override;
  Result<std::unique_ptr<runtime::Console>> Console(const Context& ctx) override;
  Result<std::unique_ptr<runtime::LogStream>> Logs(const Context& ctx, const runtime::LogOptions& opts) override;

 private:
  bool StopByCommand(const Context& ctx, const std::string& command, Duration timeout);

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<docker::Client> client_;
  std::string id_;
};

}  // namespace halvo::docker
