// Params and results of the methods about the agent itself: agent.update
// (replace the executable) and agent.plugins (list the loaded plugins).
//
// Plain values; the JSON codec writes and reads them from Fields().
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace halvo::protocol {

struct AgentUpdateParams {
  // Where to download the new executable.
  std::string url;
  // Expected SHA-256 of the download, 64 hexadecimal characters.
  std::string sha256;
  std::string version;
  // Exit after installing, for the service manager to start the new build.
  bool restart = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("url", self.url);
    v("sha256", self.sha256);
    v("version", self.version, json::kOmitempty);
    v("restart", self.restart);
  }
  friend bool operator==(const AgentUpdateParams&, const AgentUpdateParams&) = default;
};

struct AgentUpdateResult {
  // Version of the build that was running.
  std::string previous_version;
  // The path that now holds the new executable.
  std::string installed_path;
  bool restarting = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("previousVersion", self.previous_version);
    v("installedPath", self.installed_path);
    v("restarting", self.restarting);
  }
  friend bool operator==(const AgentUpdateResult&, const AgentUpdateResult&) = default;
};

// One loaded plugin.
struct PluginInfo {
  std::string name;
  std::string version;
  std::string runtime_type;
  // The plugin's executable.
  std::string path;
  // Whether the plugin answers now (not its manifest's flag).
  bool enabled = false;
  // "ready" or "unavailable".
  std::string status;
  std::string message;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("version", self.version);
    v("runtimeType", self.runtime_type);
    v("path", self.path);
    v("enabled", self.enabled);
    v("status", self.status);
    v("message", self.message, json::kOmitempty);
  }
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};

// Result of "agent.plugins".
struct PluginsResult {
  // Written as [] when no plugin is loaded.
  std::vector<PluginInfo> plugins;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("plugins", self.plugins);
  }
  friend bool operator==(const PluginsResult&, const PluginsResult&) = default;
};

}  // namespace halvo::protocol
