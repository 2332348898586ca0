#include "providers/compose/provider.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "execx/execx.h"
#include "platform/small_file.h"
#include "providers/compose/project_file.h"
#include "runtime/errors.h"

namespace halvo::compose {
namespace {

const std::string kDocker = "docker";
constexpr auto kAvailabilityTimeout = std::chrono::seconds(5);

Error Invalid(std::string_view detail) { return WrapSuffix(runtime::kErrInvalidSpec, detail); }

}  // namespace

std::shared_ptr<Provider> NewProvider(std::string projects_root, std::shared_ptr<docker::Client> client) {
  if (projects_root.empty()) projects_root = kDefaultProjectsRoot;
  return std::make_shared<Provider>(std::move(projects_root), std::move(client));
}

std::vector<std::string> AvailabilityInputs() {
  auto inputs = execx::CommandPaths(kDocker);
  std::string config;
  // An empty DOCKER_CONFIG counts as unset and falls through to HOME. With neither, just the
  // system plugin directories are listed besides the docker paths.
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) {
    config = dir;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::string(home) + "/.docker";
  }
  std::vector<std::string> plugin_dirs = {"/usr/local/lib/docker/cli-plugins", "/usr/local/libexec/docker/cli-plugins",
                                          "/usr/lib/docker/cli-plugins", "/usr/libexec/docker/cli-plugins"};
  if (!config.empty()) {
    inputs.push_back(config + "/config.json");
    plugin_dirs.insert(plugin_dirs.begin(), config + "/cli-plugins");
  }
  for (const auto& dir : plugin_dirs) {
    inputs.push_back(dir);
    inputs.push_back(dir + "/docker-compose");
  }
  return inputs;
}

runtime::Availability Provider::Availability(const Context& ctx) {
  return availability_.Get([&] {
    execx::ProbeCache<runtime::Availability>::Probed probed;
    auto& a = probed.answer;
    auto [limited, cancel] = WithTimeout(ctx, kAvailabilityTimeout);
    auto out = execx::Run(limited, kDocker, {"compose", "version", "--short"});
    // A probe cut short by its time or the caller says nothing about the
    // plugin: the next call asks again.
    probed.reusable = !limited.Done();
    // Has to follow the Done() check: cancelling ends the limited context as well, and the answer
    // would then look cut short and not be reusable.
    cancel();
    if (out.err) {
      // The runner's own error is dropped. Unless the probe was cut short, this negative answer is
      // reusable too, so a missing plugin need not be probed on each call.
      a.message = "docker compose plugin not available";
      return probed;
    }
    a.available = true;
    const auto first = out.out.find_first_not_of(" \t\n\v\f\r");
    // Blank output still counts as available, with an empty version. For "\nabc\n" first is 1 and
    // the last match is 3, so substr takes 3 characters.
    if (first != std::string::npos) {
      a.version = out.out.substr(first, out.out.find_last_not_of(" \t\n\v\f\r") - first + 1);
    }
    return probed;
  });
}

runtime::CapabilitySet Provider::Capabilities() const {
  using namespace runtime;
  auto caps =
      NewCapabilitySet(kCapCreate, kCapStart, kCapStop, kCapRestart, kCapRemove, kCapLogs, kCapInspect, kCapUpdate);
  return client_ ? caps.With(kCapMetrics) : caps;
}

Result<std::vector<runtime::Descriptor>> Provider::List(const Context& ctx) {
  auto projects = projects_->Get(ctx);
  if (!projects) return Fail(projects.error());
  std::vector<runtime::Descriptor> out;
  out.reserve(projects->size());
  for (const auto& p : *projects) out.push_back(Describe(p));
  return out;
}

Result<std::shared_ptr<ProjectRuntime>> Provider::FindProject(const Context& ctx, const std::string& name) {
  if (!ValidProjectName(name)) return Fail(Invalid("project name " + Quote(name)));
  auto projects = projects_->Get(ctx);
  if (!projects) return Fail(projects.error());
  for (const auto& p : *projects) {
    if (p.name == name) return std::make_shared<ProjectRuntime>(name, SplitConfigFiles(p.config_files), projects_);
  }
  return Fail(WrapSuffix(runtime::kErrNotFound, "compose project " + name));
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Get(const Context& ctx, const runtime::ID& id) {
  auto rt = FindProject(ctx, id.str());
  if (!rt) return Fail(rt.error());
  return std::shared_ptr<runtime::Runtime>(*rt);
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Create(const Context& ctx, const runtime::Spec& spec) {
  if (!ValidProjectName(spec.name)) return Fail(Invalid("project name must be lowercase alphanumeric, - or _"));
  Config cfg;
  if (!spec.config.empty()) {
    if (auto r = json::DecodeInto(spec.config.text, cfg); !r) {
      return Fail(Invalid("compose config: " + r.error().Message()));
    }
  }
  const std::string dir = cfg.dir.empty() ? (std::filesystem::path(projects_root_) / spec.name).string() : cfg.dir;
  if (!dir.starts_with('/')) return Fail(Invalid("project dir must be absolute"));
  const std::string file_name = cfg.file_name.empty() ? std::string(kDefaultFileName) : cfg.file_name;
  // Only a plain name: "..", "." and anything with a "/" would place the
  // file elsewhere than the project directory.
  if (file_name != std::filesystem::path(file_name).filename().string() || file_name == "." || file_name == "..") {
    return Fail(Invalid("file name must not contain a path"));
  }
  const std::string file = (std::filesystem::path(dir) / file_name).string();

  // An empty content is no content, as in an update: it must not blank an
  // existing compose file.
  if (cfg.content && !cfg.content->empty()) {
    if (auto r = MakeDirectories(dir, kProjectDirMode); !r) return Fail(Wrap("compose: create project dir", r.error()));
    if (auto r = WriteFileAtomic(file, *cfg.content); !r) return Fail(Wrap("compose: write " + file, r.error()));
  } else if (std::error_code ec; !std::filesystem::exists(file, ec)) {
    return Fail(Invalid(fmt::format("no compose content given and {} does not exist", file)));
  }

  auto rt = std::make_shared<ProjectRuntime>(spec.name, std::vector<std::string>{file}, projects_);
  if (cfg.up) {
    if (auto r = rt->Start(ctx); !r) return Fail(r.error());
  }
  return std::shared_ptr<runtime::Runtime>(rt);
}

Result<void> Provider::Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) {
  auto rt = FindProject(ctx, id.str());
  if (!rt) return Fail(rt.error());
  // Down runs with the files found by the lookup; a project that compose does not list has already
  // failed with kErrNotFound.
  return (*rt)->Down(ctx, opts.purge);
}

}  // namespace halvo::compose
