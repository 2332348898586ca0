// The provider of one plugin's runtime type. Every operation runs the
// plugin's executable once: one JSON request line on its standard input,
// one JSON response line read from its standard output.
//
// Request:  {"id":1,"method":"<method>","params":<params>}   ("params" only when there are some)
// Response: {"id":<ignored>,"result":<value>}  or  {"error":{"code":"...","message":"..."}}
//
// Methods: "ping", "list" (result {"runtimes":[descriptors]}), "create"
// (params the spec, result {"id":"..."}), "remove" ({"force","id","purge"}),
// "start", "stop", "restart" ({"id"}).
//
// Thread-safe. Calls to one plugin never overlap: a lock lets one call run
// at a time, and a call waiting for it gives up when its context ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/duration.h"
#include "core/json.h"
#include "providers/plugin/manifest.h"
#include "runtime/interfaces.h"

namespace halvo::plugin {

// A call whose context has no deadline gets this one.
inline constexpr Duration kCallTimeout = std::chrono::seconds(30);
// The availability probe ("ping") gets this long.
inline constexpr Duration kProbeTimeout = std::chrono::seconds(5);
// Availability messages are cut to this many bytes.
inline constexpr std::size_t kMaxAvailabilityMessage = 160;

class Provider : public runtime::Provider, public std::enable_shared_from_this<Provider> {
 public:
  // Use NewProvider.
  explicit Provider(plugin::Manifest manifest);

  // A disabled plugin: "plugin disabled"; an executable that cannot be
  // examined: "plugin executable not found"; otherwise the outcome of a
  // "ping" bounded by kProbeTimeout (its error's text, cut to 160 bytes),
  // available with the manifest's version.
  runtime::Availability Availability(const Context& ctx) override;
  // start, stop and restart, plus create, remove, inspect and logs when the
  // manifest names them. Inspect and logs are advertised only: plugin
  // runtimes offer no optional operation.
  runtime::CapabilitySet Capabilities() const override { return caps_; }
  Result<std::shared_ptr<runtime::Runtime>> Create(const Context& ctx, const runtime::Spec& spec) override;
  // One "list" call per lookup.
  Result<std::shared_ptr<runtime::Runtime>> Get(const Context& ctx, const runtime::ID& id) override;
  // The plugin's descriptors with the type set to the provider's and an
  // empty state or health made "unknown".
  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override;
  Result<void> Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) override;
  runtime::Type Type() const override { return manifest_.runtime_type; }

  // A copy of the manifest, executable resolved.
  plugin::Manifest Manifest() const { return manifest_; }

  // One exchange with the plugin: waits for the lock, gives a context
  // without deadline kCallTimeout, runs the executable in a process group
  // of its own with the request line as its input, and returns the
  // response's "result" (empty when it has none). The process's group is
  // killed and the process reaped before the call returns. Fails with
  // "plugin <name>: start: <reason>", "plugin <name>: <method>: <reason>"
  // when no response can be read or decoded (kErrEof when the output ended
  // first, the context's error when it ended first), or the plugin's own
  // error: codes "not_found", "not_supported" and "invalid" wrap
  // kErrNotFound, kErrNotSupported and kErrInvalidSpec ("<sentinel>:
  // <message>"), any other is "plugin: <message>".
  Result<json::RawJson> Call(const Context& ctx, std::string_view method, const json::RawJson& params);

 private:
  Result<void> Lock(const Context& ctx);
  void Unlock();
  Result<json::RawJson> Exchange(const Context& ctx, std::string_view method, const json::RawJson& params);

  const plugin::Manifest manifest_;
  const runtime::CapabilitySet caps_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;  // guarded by mu_: a call is running
};

std::shared_ptr<Provider> NewProvider(plugin::Manifest manifest);

}  // namespace halvo::plugin
