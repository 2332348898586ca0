/*
 * Turns a CreateConfig into the JSON text that describes a new container to the Engine. Port
 * mappings are parsed and grouped first, so a malformed one fails before anything is written. The
 * grouped map then feeds both ExposedPorts and HostConfig.PortBindings, which keeps the two in
 * agreement.
 */
#include "providers/docker/create_config.h"

#include "core/json_writer.h"
#include "core/quote.h"

namespace halvo::docker {

Result<std::string> CreateDocument(const CreateConfig& cfg) {
  // Container port ("80/tcp") -> host ports, in the order given.
  std::map<std::string, std::vector<std::string>> bindings;
  for (const auto& p : cfg.ports) {
    const auto colon = p.find(':');
    if (colon == std::string::npos) {
      return Fail(Error("docker: bad port mapping " + Quote(p) + " (want host:container[/proto])"));
    }
    std::string container = p.substr(colon + 1);
    if (container.find('/') == std::string::npos) container += "/tcp";
    // "8080:80" and "8081:80/tcp" both land under "80/tcp", giving one exposed port with two host
    // bindings.
    bindings[container].push_back(p.substr(0, colon));
  }
  auto labels = cfg.labels;
  // Set on a copy after the caller's labels, so stop_command wins over an entry with the same key.
  if (!cfg.stop_command.empty()) labels[std::string(kStopCommandLabel)] = cfg.stop_command;

  std::string out;
  json::Writer w(out);
  auto strings = [&](const std::optional<std::vector<std::string>>& v) {
    // An unset list is written as null, while a list that is set but empty stays an empty array.
    if (!v) return w.Null();
    json::Write(w, *v);
  };
  w.BeginObject();
  w.Key("Image"), w.String(cfg.image);
  w.Key("Cmd"), strings(cfg.cmd);
  w.Key("Env"), strings(cfg.env);
  w.Key("Labels"), json::Write(w, labels);
  w.Key("OpenStdin"), w.Bool(true);
  w.Key("StdinOnce"), w.Bool(false);
  w.Key("Tty"), w.Bool(cfg.tty);
  w.Key("StopSignal"), w.String(cfg.stop_signal);
  w.Key("ExposedPorts");
  w.BeginObject();
  for (const auto& [port, hosts] : bindings) w.Key(port), w.BeginObject(), w.EndObject();
  w.EndObject();
  w.Key("HostConfig");
  w.BeginObject();
  w.Key("Binds"), strings(cfg.binds);
  w.Key("PortBindings");
  w.BeginObject();
  for (const auto& [port, hosts] : bindings) {
    w.Key(port);
    w.BeginArray();
    for (const auto& h : hosts) w.BeginObject(), w.Key("HostPort"), w.String(h), w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.Key("RestartPolicy");
  w.BeginObject();
  w.Key("Name"), w.String(cfg.restart_policy);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace halvo::docker
