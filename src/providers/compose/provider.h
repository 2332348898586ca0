// Docker Compose projects as runtimes of the type "compose", driven through
// the "docker compose" command line; their list and metrics come from the
// Engine.
//
// The agent keeps no record of projects: compose's own project list is the
// truth, asked afresh on every Get, List and Remove (of the Engine's
// container labels, as compose itself does, see project_list.h). A project
// created without "up" is found once compose lists it. Neither the provider
// nor its runtimes hold mutable state but that cached answer; concurrent
// requests run their own commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "execx/probe_cache.h"
#include "providers/compose/project.h"
#include "providers/compose/project_list.h"
#include "providers/docker/client.h"
#include "runtime/interfaces.h"

namespace halvo::compose {

// Compose files larger than this are left out of an inspect document.
inline constexpr std::size_t kMaxInspectContent = 1 << 20;

class ProjectRuntime;

// What "docker compose version" depends on: where "docker" is looked up,
// the CLI plugin directories (the user's, under DOCKER_CONFIG or
// ~/.docker, and the system's) with the "docker-compose" in each, and the
// CLI's configuration file, which may name more plugin directories.
std::vector<std::string> AvailabilityInputs();

class Provider : public runtime::Provider {
 public:
  Provider(std::string projects_root, std::shared_ptr<docker::Client> client)
      : projects_root_(std::move(projects_root)),
        client_(client),
        projects_(std::make_shared<ProjectList>(std::move(client))),
        availability_(AvailabilityInputs) {}

  const std::string& ProjectsRoot() const { return projects_root_; }

  // Available with the plugin's version when "docker compose version
  // --short" answers within 5 s; otherwise "docker compose plugin not
  // available". The answer is reused until the docker executable, the
  // directories the CLI loads its plugins from or its configuration change.
  runtime::Availability Availability(const Context& ctx) override;
  // Metrics only with an Engine client.
  runtime::CapabilitySet Capabilities() const override;
  // Writes the compose file of the spec's config (when it carries content)
  // into the project directory, then starts the project when "up" is set.
  // A start failure is returned and the file stays.
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  // kErrInvalidSpec for a bad name, kErrNotFound when compose does not list
  // the project.
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  // "down" (with "--volumes" when purging); the project's files stay.
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return kType; }

 private:
  Result<std::shared_ptr<ProjectRuntime>> FindProject(const Context& ctx, const std::string& name);

  const std::string projects_root_;
  const std::shared_ptr<docker::Client> client_;
  const std::shared_ptr<ProjectList> projects_;
  execx::ProbeCache<runtime::Availability> availability_;
};

// The provider over projects_root (kDefaultProjectsRoot when empty); client
// may be null, which leaves out metrics.
std::shared_ptr<Provider> NewProvider(std::string projects_root, std::shared_ptr<docker::Client> client);

class ProjectRuntime : public runtime::Runtime,
                       public runtime::FileRooter,
                       public runtime::Inspector,
                       public runtime::LogStreamer,
                       public runtime::MetricsProvider,
                       public runtime::Updater {
 public:
  ProjectRuntime(std::string name, std::vector<std::string> config_files, std::shared_ptr<ProjectList> projects)
      : name_(std::move(name)),
        config_files_(std::move(config_files)),
        projects_(std::move(projects)),
        client_(projects_->Client()) {}

  runtime::ID ID() const override { return runtime::ID(name_); }
  runtime::Type Type() const override { return kType; }
  // The first compose file; empty when there is none.
  std::string ComposeFile() const { return config_files_.empty() ? std::string() : config_files_.front(); }

  // The project's status as compose lists it.
  Result<runtime::Status> Status(const Context& ctx) override;
  // "up -d".
  Result<void> Start(const Context& ctx) override;
  // "stop", with "-t <whole seconds>" for a positive timeout.
  Result<void> Stop(const Context& ctx, const runtime::StopOptions& opts) override;
  // "restart", with "-t" as for Stop.
  Result<void> Restart(const Context& ctx, const runtime::StopOptions& opts) override;
  // Writes the config's content over the first compose file and runs "up -d".
  Result<void> Update(const Context& ctx, const runtime::Spec& spec) override;
  // The distinct directories of the compose files.
  Result<std::vector<runtime::FileRoot>> FileRoots(const Context& ctx) override;
  // Sums over the running containers (largest memory limit); a container
  // whose statistics cannot be read is left out.
  Result<runtime::Metrics> Metrics(const Context& ctx) override;
  // {"project", "composeFile", "content" (below kMaxInspectContent), "services"}.
  Result<json::RawJson> Inspect(const Context& ctx) override;
  // "down", with "--volumes" when purging.
  Result<void> Down(const Context& ctx, bool purge);
  // "logs --no-color --tail N [-f] [-t]", one entry per line on stdout.
  Result<std::unique_ptr<runtime::LogStream>> Logs(const Context& ctx, const runtime::LogOptions& opts) override;

 private:
  std::vector<std::string> Prefix() const { return ComposeArgs(name_, config_files_); }
  Result<std::string> Ps(const Context& ctx);

  const std::string name_;
  const std::vector<std::string> config_files_;
  const std::shared_ptr<ProjectList> projects_;
  const std::shared_ptr<docker::Client> client_;
};

}  // namespace halvo::compose
