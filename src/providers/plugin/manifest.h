// A plugin's description of itself: "plugin.json" in the plugin's own
// directory under "<data dir>/plugins", and the discovery that reads them
// all once at start-up.
//
// Plain values; copy them freely between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "runtime/types.h"

namespace halvo::plugin {

// The pattern a plugin's name must match.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9-]{1,31}$";

struct Manifest {
  // Used in messages and listings; need not equal the directory's name.
  std::string name;
  // Reported as the provider's version.
  std::string version;
  // The runtime type the plugin serves.
  runtime::Type runtime_type;
  // The program run for every call. Absolute, or relative to the plugin's
  // directory in the file; always a path once discovered.
  std::string executable;
  // Arguments passed on every call.
  std::vector<std::string> args;
  std::string description;
  // Capability names the plugin claims; see Provider for which count.
  std::vector<std::string> capabilities;
  // Absent means enabled.
  std::optional<bool> enabled_flag;

  // True unless "enabled" is present and false.
  bool Enabled() const { return enabled_flag.value_or(true); }

  // Checks, in this order: the name matches kNamePattern ("name must match
  // <pattern>", no sentinel); the runtime type is valid (its error,
  // wrapping kErrInvalidSpec); the executable is not empty ("executable is
  // required").
  Result<void> Validate() const;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("version", self.version);
    v("runtimeType", self.runtime_type);
    v("executable", self.executable);
    v("args", self.args, json::kOmitempty);
    v("description", self.description, json::kOmitempty);
    v("capabilities", self.capabilities, json::kOmitempty);
    v("enabled", self.enabled_flag, json::kOmitempty);
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The plugin directory under the agent's data directory.
std::filesystem::path PluginDir(const std::filesystem::path& data_dir);

// Reads "<entry>/plugin.json" for every subdirectory of dir, in ascending
// name order, and returns the manifests with their executables resolved
// (a relative one joined to its plugin's directory and normalised). A
// missing dir is no plugins and no error; an entry without a readable
// manifest is skipped. Fails, for all plugins, with "plugin: read <dir>:
// <reason>" when dir cannot be read, "plugin: <entry>: invalid manifest:
// <reason>" when a manifest does not decode, and "plugin: <entry>:
// <reason>" when one is invalid.
Result<std::vector<Manifest>> Discover(const std::filesystem::path& dir);

}  // namespace halvo::plugin
