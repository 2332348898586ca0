// What a creation spec's config says about a container, and the Engine's
// container-create document built from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace halvo::docker {

// The label that carries a container's stop command; the agent keeps no
// other record of it.
inline constexpr std::string_view kStopCommandLabel = "halvo.stop.command";

struct CreateConfig {
  std::string image;
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::vector<std::string>> env;
  std::map<std::string, std::string> labels;
  std::optional<std::vector<std::string>> binds;
  std::vector<std::string> ports;
  std::string restart_policy;
  bool tty = false;
  std::string stop_signal;
  // Written to the container's input, followed by a newline, to stop it.
  std::string stop_command;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("image", self.image);
    v("cmd", self.cmd, json::kOmitempty);
    v("env", self.env, json::kOmitempty);
    v("labels", self.labels, json::kOmitempty);
    v("binds", self.binds, json::kOmitempty);
    v("ports", self.ports, json::kOmitempty);
    v("restartPolicy", self.restart_policy, json::kOmitempty);
    v("tty", self.tty, json::kOmitempty);
    v("stopSignal", self.stop_signal, json::kOmitempty);
    v("stopCommand", self.stop_command, json::kOmitempty);
  }
};

// The Engine's create document. Fails for a port mapping without ":"
// ("docker: bad port mapping "80" (want host:container[/proto])").
// Every container gets an open input stream, which its console and the
// stop command need.
Result<std::string> CreateDocument(const CreateConfig& cfg);

}  // namespace halvo::docker
