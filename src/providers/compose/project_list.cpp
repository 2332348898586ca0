#include "providers/compose/project_list.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/json.h"
#include "execx/execx.h"
#include "platform/small_file.h"
#include "runtime/errors.h"

namespace halvo::compose {
namespace {

const std::string kDocker = "docker";
constexpr std::string_view kUnixScheme = "unix://";
// The CLI's configuration is a few hundred bytes; one far larger is not
// read, and the command line is asked instead.
constexpr std::size_t kMaxCliConfig = 1 << 20;

// The part of the CLI's config.json that picks the Engine.
struct CliConfig {
  std::string current_context;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("currentContext", self.current_context);
  }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where the CLI reads config.json: DOCKER_CONFIG, else ~/.docker of HOME or,
// without HOME, of the user's entry. Empty when there is no home.
std::string CliConfigFile() {
  if (auto dir = Env("DOCKER_CONFIG"); !dir.empty()) return dir + "/config.json";
  std::string home = Env("HOME");
  if (home.empty()) {
    // A service often runs without HOME; the user's entry does not change
    // while the agent runs, and reading it costs two files every call.
    static const std::string kUserHome = [] {
      const passwd* pw = ::getpwuid(::getuid());
      return std::string(pw && pw->pw_dir ? pw->pw_dir : "");
    }();
    home = kUserHome;
  }
  if (home.empty()) return "";
  return home + "/.docker/config.json";
}

bool SameSocket(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// What the environment tells of the Engine the CLI talks to: socket_path
// (true), another (false), or that the configuration file decides (none).
std::optional<bool> EnvironmentPicksSocket(const std::string& socket_path) {
  // DOCKER_HOST wins over any context, as in the CLI.
  if (auto host = Env("DOCKER_HOST"); !host.empty()) {
    return host.starts_with(kUnixScheme) && SameSocket(host.substr(kUnixScheme.size()), socket_path);
  }
  if (auto context = Env("DOCKER_CONTEXT"); !context.empty()) return context == "default";
  // The default context is the default socket.
  if (!SameSocket(socket_path, std::string(docker::kDefaultSocket))) return false;
  return std::nullopt;
}

// Whether the CLI's configuration leaves it in the default context.
bool ConfigPicksDefaultContext() {
  const std::string file = CliConfigFile();
  if (file.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return !ec;
  auto text = ReadSmallFile(file, kMaxCliConfig);
  if (!text) return false;
  auto config = json::Decode<CliConfig>(*text);
  return config && (config->current_context.empty() || config->current_context == "default");
}

}  // namespace

std::vector<ListedProject> ProjectsOfContainers(const std::vector<docker::Container>& containers) {
  struct Project {
    std::map<std::string, int> states;
    std::vector<std::string> files;
    bool files_unknown = false;
  };
  std::map<std::string, Project> projects;
  for (const auto& c : containers) {
    auto name = c.labels.find(std::string(kProjectLabel));
    if (name == c.labels.end()) continue;
    Project& p = projects[name->second];
    ++p.states[c.state];
    auto files = c.labels.find(std::string(kConfigFilesLabel));
    if (files == c.labels.end()) {
      p.files_unknown = true;
      continue;
    }
    // Split at every "," with empty pieces kept, as compose does: "" is one
    // (empty) file, "a,,b" three.
    std::string_view rest = files->second;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string piece(rest.substr(0, comma));
      if (std::find(p.files.begin(), p.files.end(), piece) == p.files.end()) p.files.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<ListedProject> out;
  out.reserve(projects.size());
  for (auto& [name, p] : projects) {
    ListedProject listed;
    listed.name = name;
    for (const auto& [state, n] : p.states) {
      if (!listed.status.empty()) listed.status += ", ";
      listed.status += state + "(" + std::to_string(n) + ")";
    }
    if (p.files_unknown) {
      listed.config_files = std::string(kUnknownConfigFiles);
    } else {
      for (const auto& f : p.files) {
        if (&f != &p.files.front()) listed.config_files += ",";
        listed.config_files += f;
      }
    }
    out.push_back(std::move(listed));
  }
  return out;
}

bool CliUsesSocket(const std::string& socket_path) {
  const auto picked = EnvironmentPicksSocket(socket_path);
  return picked ? *picked : ConfigPicksDefaultContext();
}

Result<std::vector<ListedProject>> ListProjectsByCli(const Context& ctx) {
  auto out = execx::Run(ctx, kDocker, {"compose", "ls", "-a", "--format", "json"});
  if (out.err) return Fail(Wrap("compose: ls", *out.err));
  auto projects = ParseProjectList(out.out);
  if (!projects) return Fail(Wrap("compose: parse ls", projects.error()));
  return projects;
}

Result<std::vector<ListedProject>> ListProjectsByEngine(const Context& ctx, docker::Client& client) {
  auto containers = client.ListContainers(ctx, true, {std::string(kProjectLabel), std::string(kConfigHashLabel)});
  if (!containers) return Fail(Wrap("compose: ls", containers.error()));
  return ProjectsOfContainers(*containers);
}

ProjectList::ProjectList(std::shared_ptr<docker::Client> client)
    : client_(std::move(client)), cli_config_default_([] {
        std::vector<std::string> inputs;
        if (auto file = CliConfigFile(); !file.empty()) inputs.push_back(std::move(file));
        return inputs;
      }) {}

Result<std::vector<ListedProject>> ProjectList::Get(const Context& ctx) {
  if (!client_) return ListProjectsByCli(ctx);
  // The environment is read every time (getenv costs nothing), the
  // configuration file only once it changed.
  auto same_engine = EnvironmentPicksSocket(client_->SocketPath());
  if (!same_engine) {
    same_engine = cli_config_default_.Get(
        [] { return execx::ProbeCache<bool>::Probed{.answer = ConfigPicksDefaultContext(), .reusable = true}; });
  }
  if (!*same_engine) return ListProjectsByCli(ctx);
  auto projects = ListProjectsByEngine(ctx, *client_);
  // An Engine socket that is missing or refuses: whatever the command line
  // can reach is what compose would list.
  if (!projects && Is(projects.error(), runtime::kErrUnavailable) && !ctx.Done()) return ListProjectsByCli(ctx);
  return projects;
}

}  // namespace halvo::compose
