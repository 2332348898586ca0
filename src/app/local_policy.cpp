#include "app/local_policy.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/quote.h"
#include "files/confinement.h"
#include "files/path.h"
#include "protocol/methods.h"
#include "rpc/confinement.h"

namespace halvo::app {
namespace {

using protocol::FileRoot;

// The methods of each family a host owner can refuse.
std::vector<std::string_view> FamilyMethods(std::string_view family, const rpc::RpcRegistry& methods) {
  if (family == "terminals") {
    return {protocol::kMethodTerminalOpen, protocol::kMethodTerminalSessions, protocol::kMethodTerminalClose};
  }
  if (family == "console") return {protocol::kMethodRuntimeConsole};
  if (family == "exec") return {protocol::kMethodRuntimeExec};
  // A new or changed runtime runs whatever its spec says.
  if (family == "create") return {protocol::kMethodRuntimeCreate, protocol::kMethodRuntimeUpdate};
  if (family == "update") return {protocol::kMethodAgentUpdate};
  if (family == "files.write") {
    return {protocol::kMethodFSWrite,   protocol::kMethodFSMkdir, protocol::kMethodFSRename, protocol::kMethodFSCreate,
            protocol::kMethodFSCopy,    protocol::kMethodFSChmod, protocol::kMethodFSDelete, protocol::kMethodFSArchive,
            protocol::kMethodFSExtract, protocol::kMethodFSUpload};
  }
  std::vector<std::string_view> out;
  if (family == "files") {
    for (const auto& [name, fn] : methods.calls) {
      if (name.starts_with("fs.")) out.push_back(name);
    }
    for (const auto& [name, fn] : methods.streams) {
      if (name.starts_with("fs.")) out.push_back(name);
    }
  }
  return out;
}

protocol::Error Refused(std::string_view method, std::string_view family) {
  return protocol::Error{
      std::string(protocol::kCodeNotSupported),
      fmt::format("{} refused by this host's local policy: {} denied (HALVO_AGENT_DENY)", method, family)};
}

void Refuse(rpc::RpcRegistry& methods, std::string_view name, std::string_view family) {
  const auto err = Refused(name, family);
  if (auto it = methods.calls.find(name); it != methods.calls.end()) {
    // Answered from memory: it may run on the reader.
    methods.Call(
        std::string(name), [err](const Context&, const json::RawJson&) { return rpc::Reply::Failed(err); },
        rpc::Runs::kInline);
  }
  if (auto it = methods.streams.find(name); it != methods.streams.end()) {
    it->second = [err](const Context&, const json::RawJson&, rpc::AgentStream&) { return std::optional(err); };
  }
}

// The runtime type a request names, directly or in its spec.
struct NamedType {
  struct SpecType {
    std::string type;
    template <class S, class V>
    static void Fields(S& self, V& v) {
      v("type", self.type);
    }
  };
  std::string type;
  SpecType spec;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("spec", self.spec);
  }
};

// Refuses every runtime request (calls and streams) naming one of types.
void RefuseRuntimeTypes(rpc::RpcRegistry& methods, std::vector<std::string> types) {
  auto denied = [types](const json::RawJson& params) -> std::optional<protocol::Error> {
    auto named = protocol::Decode<NamedType>(params);
    if (!named) return std::nullopt;  // the handler reports bad params
    const std::string& type = named->type.empty() ? named->spec.type : named->type;
    for (const auto& t : types) {
      if (t == type) return Refused(fmt::format("runtime type {}", Quote(type)), fmt::format("plugin:{}", type));
    }
    return std::nullopt;
  };
  auto applies = [](std::string_view name) {
    return name.starts_with("runtime.") || name == protocol::kMethodTerminalOpen;
  };
  for (auto& [name, fn] : methods.calls) {
    if (!applies(name)) continue;
    methods.inline_calls.erase(name);  // decoding params is still cheap, but keep the reader's work as it was
    fn = [inner = std::move(fn), denied](const Context& ctx, const json::RawJson& params) {
      if (auto err = denied(params)) return rpc::Reply::Failed(*err);
      return inner(ctx, params);
    };
  }
  for (auto& [name, fn] : methods.streams) {
    if (!applies(name)) continue;
    fn = [inner = std::move(fn), denied](const Context& ctx, const json::RawJson& params, rpc::AgentStream& s) {
      if (auto err = denied(params)) return err;
      return inner(ctx, params, s);
    };
  }
}

bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The host roots as they are on disk now (links resolved); a root that
// cannot be resolved confines to nothing.
std::vector<std::string> RealRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (auto real = files::ResolvePath(r)) out.push_back(std::move(*real));
  }
  return out;
}

// The roots in force for a request granted `granted` (null: none) on a
// host confined to `host` (resolved).
std::vector<FileRoot> Intersect(const rpc::Confinement* granted, const std::vector<std::string>& host) {
  std::vector<FileRoot> out;
  if (granted == nullptr) {
    for (const auto& h : host) out.push_back(FileRoot{.ref = "", .label = "", .path = h, .protect = {}});
  } else {
    for (const auto& g : granted->roots) {
      auto real = files::ResolvePath(g.path);
      if (!real) continue;
      for (const auto& h : host) {
        if (Within(*real, h)) {
          out.push_back(g);
        } else if (Within(h, *real)) {
          FileRoot narrowed{.ref = g.ref, .label = g.label, .path = h, .protect = {}};
          // Protected names under the narrower root stay protected.
          for (const auto& p : g.protect) {
            const std::string full = files::JoinPath(*real, p);
            if (Within(full, h) && full != h) narrowed.protect.push_back(files::RelativeTo(full, h));
          }
          out.push_back(std::move(narrowed));
        }
      }
    }
  }
  // Nothing in common: a root no path can be in, so that every path is
  // refused (an empty list would mean no confinement at all).
  if (out.empty()) out.push_back(FileRoot{.ref = "", .label = "", .path = "", .protect = {}});
  return out;
}

// The paths a file request names.
struct NamedPaths {
  std::string path, from, to, dest, target;
  std::vector<std::string> paths;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("from", self.from);
    v("to", self.to);
    v("dest", self.dest);
    v("target", self.target);
    v("paths", self.paths);
  }
};

// A path outside the host roots, refused with the setting named; nothing
// when every absolute path named lies within them (the handler checks the
// rest, relative paths included).
std::optional<protocol::Error> OutsideHostRoots(const json::RawJson& params, const std::vector<std::string>& host,
                                                const std::string& shown) {
  auto named = protocol::Decode<NamedPaths>(params);
  if (!named) return std::nullopt;
  std::vector<std::string> all = named->paths;
  for (const auto* p : {&named->path, &named->from, &named->to, &named->dest, &named->target}) all.push_back(*p);
  for (const auto& p : all) {
    if (!files::IsAbsolutePathText(p)) continue;
    auto real = files::ResolvePath(files::CleanPath(p));
    bool inside = false;
    for (const auto& h : host) inside = inside || (real && Within(*real, h));
    if (!inside) {
      return protocol::Error{
          std::string(protocol::kCodeInvalid),
          fmt::format("{} is outside this host's file roots {} (HALVO_AGENT_FILE_ROOTS)", Quote(p), shown)};
    }
  }
  return std::nullopt;
}

std::string Joined(const std::vector<std::string>& roots) {
  std::string out;
  for (const auto& r : roots) out += (out.empty() ? "" : ":") + r;
  return out;
}

void ConfineFiles(rpc::RpcRegistry& methods, const std::vector<std::string>& roots) {
  const std::string shown = Joined(roots);
  // The lists of file roots and of a runtime's roots are no file access.
  auto applies = [](std::string_view name) { return name.starts_with("fs.") && name != protocol::kMethodFSRoots; };
  auto confined = [roots](const Context& ctx) {
    return WithValue(ctx, rpc::Confinement{Intersect(ctx.Value<rpc::Confinement>(), RealRoots(roots))});
  };
  for (auto& [name, fn] : methods.calls) {
    if (!applies(name)) continue;
    methods.inline_calls.erase(name);  // resolving paths touches the disk
    fn = [inner = std::move(fn), roots, shown, confined](const Context& ctx, const json::RawJson& params) {
      if (auto err = OutsideHostRoots(params, RealRoots(roots), shown)) return rpc::Reply::Failed(*err);
      return inner(confined(ctx), params);
    };
  }
  for (auto& [name, fn] : methods.streams) {
    if (!applies(name)) continue;
    fn = [inner = std::move(fn), roots, shown, confined](const Context& ctx, const json::RawJson& params,
                                                         rpc::AgentStream& s) -> std::optional<protocol::Error> {
      if (auto err = OutsideHostRoots(params, RealRoots(roots), shown)) return err;
      return inner(confined(ctx), params, s);
    };
  }
}

}  // namespace

void ApplyLocalPolicy(rpc::RpcRegistry& methods, const config::Policy& policy) {
  std::vector<std::string> plugin_types;
  for (const auto& family : policy.deny) {
    if (family.starts_with(config::kDenyPluginPrefix)) {
      plugin_types.push_back(family.substr(config::kDenyPluginPrefix.size()));
      continue;
    }
    for (auto name : FamilyMethods(family, methods)) Refuse(methods, std::string(name), family);
  }
  if (!plugin_types.empty()) RefuseRuntimeTypes(methods, std::move(plugin_types));
  if (!policy.file_roots.empty()) ConfineFiles(methods, policy.file_roots);
}

std::vector<std::string> PolicyFeatures(const config::Policy& policy) {
  std::vector<std::string> out;
  for (const auto& family : policy.deny) out.push_back("policy.deny:" + family);
  if (!policy.file_roots.empty()) out.push_back("policy.fileRoots:" + Joined(policy.file_roots));
  return out;
}

}  // namespace halvo::app
