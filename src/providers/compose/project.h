// What the compose provider reads and writes: project names, the creation
// config, the project list and container lines of "docker compose", the
// status mapping, and the command lines it runs.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "runtime/records.h"
#include "runtime/types.h"

namespace halvo::compose {

inline const runtime::Type kType{"compose"};
// Where projects go when the provider is given no root.
inline constexpr std::string_view kDefaultProjectsRoot = "/opt/halvo/compose";
inline constexpr std::string_view kDefaultFileName = "compose.yaml";

// A lower-case letter or digit, then lower-case letters, digits, "_" and
// "-" (what compose accepts as a project name).
bool ValidProjectName(std::string_view name);

// The "config" of a creation or update spec.
struct Config {
  // Absolute project directory; default: the projects root joined with the name.
  std::string dir;
  // Full text of the compose file to write.
  std::optional<std::string> content;
  // Compose file name inside the directory; default compose.yaml.
  std::string file_name;
  // Start the project after creating it.
  bool up = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("dir", self.dir, json::kOmitempty);
    v("content", self.content, json::kOmitempty);
    v("fileName", self.file_name, json::kOmitempty);
    v("up", self.up, json::kOmitempty);
  }
};

// One element of "docker compose ls --format json".
struct ListedProject {
  std::string name;
  std::string status;
  std::string config_files;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Name", self.name);
    v("Status", self.status);
    v("ConfigFiles", self.config_files);
  }
};

// The part of a "docker compose ps --format json" line that is read.
struct ComposePsEntry {
  std::string id;
  std::string state;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("ID", self.id);
    v("State", self.state);
  }
};

// The runtime state of compose's status text ("running(2)",
// "running(1), exited(1)").
runtime::State MapComposeStatus(std::string_view status);
// "a.yaml, b.yaml" -> {"a.yaml", "b.yaml"}: split at commas, trimmed,
// empty pieces dropped.
std::vector<std::string> SplitConfigFiles(std::string_view text);
// The project list's descriptors, in its order. Fails with the decoder's error.
Result<std::vector<ListedProject>> ParseProjectList(std::string_view json_text);
runtime::Descriptor Describe(const ListedProject& p);

// The lines of ps output that look like JSON objects (trimmed, starting
// with "{"), in order.
std::vector<std::string_view> PsObjectLines(std::string_view out);
// Identifiers of the running containers in ps output: one JSON object per
// line; lines that do not decode are skipped, other shapes give none.
std::vector<std::string> RunningContainerIDs(std::string_view out);

// Command lines, the arguments after "docker".
std::vector<std::string> ComposeArgs(const std::string& project, const std::vector<std::string>& files);
std::vector<std::string> StopArgs(std::vector<std::string> prefix, const char* verb, Duration timeout);
std::vector<std::string> DownArgs(std::vector<std::string> prefix, bool purge);
std::vector<std::string> LogsArgs(std::vector<std::string> prefix, const runtime::LogOptions& opts);

}  // namespace halvo::compose
