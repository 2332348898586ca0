// Compose's project list, what "docker compose ls -a --format json" prints,
// read from the Engine's containers instead of the command line where both
// would ask the same Engine.
//
// Compose keeps no record of projects: its "ls" asks the Engine for every
// container that carries a project label and a config hash, groups them by
// project (in name order), and prints per project each container state with
// its count ("exited(1), running(2)") and the union of the containers'
// compose files. One request on the Engine's socket gives the same list;
// the command line starts two Go programs (the CLI and its plugin), some
// 100 ms of CPU on every heartbeat that counts projects.
//
// The command line is still asked whenever it may see something else: when
// there is no Engine client, when DOCKER_HOST, DOCKER_CONTEXT or the CLI
// configuration's current context point it elsewhere (a remote Engine, a
// rootless one), when its configuration cannot be read, and when the
// Engine's socket cannot be reached.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "execx/probe_cache.h"
#include "providers/compose/project.h"
#include "providers/docker/client.h"

namespace halvo::compose {

// The labels compose puts on the containers of a project.
inline constexpr std::string_view kProjectLabel = "com.docker.compose.project";
inline constexpr std::string_view kConfigFilesLabel = "com.docker.compose.project.config_files";
inline constexpr std::string_view kConfigHashLabel = "com.docker.compose.config-hash";
// The compose files of a project one of whose containers does not name its own.
inline constexpr std::string_view kUnknownConfigFiles = "N/A";

// The project list of containers as the Engine lists them (newest first):
// one project per distinct project label, in byte order of the names; its
// status each distinct container state in byte order with its count,
// "state(n)" joined by ", "; its config files the distinct pieces of the
// containers' config-files labels split at ",", in the order met, joined by
// "," (kUnknownConfigFiles when a container has no such label). Containers
// without a project label are left out.
std::vector<ListedProject> ProjectsOfContainers(const std::vector<docker::Container>& containers);

// Whether the docker command line talks to the Engine on socket_path: its
// DOCKER_HOST is unset or that socket; without DOCKER_HOST, DOCKER_CONTEXT
// is unset or "default"; without either, the configuration file (under
// DOCKER_CONFIG, else ~/.docker) is missing or names no other current
// context. A configuration that cannot be read or decoded says no.
bool CliUsesSocket(const std::string& socket_path);

// The project list by the command line: "compose: ls: <runner's error>" or
// "compose: parse ls: <decoder's error>".
Result<std::vector<ListedProject>> ListProjectsByCli(const Context& ctx);
// The project list by one container listing of the Engine: "compose: ls:
// <client's error>".
Result<std::vector<ListedProject>> ListProjectsByEngine(const Context& ctx, docker::Client& client);

// Where a provider and its runtimes get the project list from. Thread-safe.
class ProjectList {
 public:
  // client may be null: the command line is asked then.
  explicit ProjectList(std::shared_ptr<docker::Client> client);

  const std::shared_ptr<docker::Client>& Client() const { return client_; }

  // From the Engine when the command line would ask the same one (whose
  // configuration is read again only once it changed), else, or when the
  // Engine's socket cannot be reached, from the command line.
  Result<std::vector<ListedProject>> Get(const Context& ctx);

 private:
  const std::shared_ptr<docker::Client> client_;
  // Whether the CLI's configuration file leaves it in the default context.
  execx::ProbeCache<bool> cli_config_default_;
};

}  // namespace halvo::compose
