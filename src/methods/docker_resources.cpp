#include "methods/docker_resources.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/quote.h"
#include "protocol/docker_records.h"
#include "protocol/methods.h"
#include "providers/docker/client.h"
#include "providers/docker/provider.h"
#include "rpc/handler.h"
#include "rpc/reply_budget.h"
#include "runtime/errors.h"

namespace halvo::methods {
namespace {

using docker::Client;
using protocol::DockerResourceParams;

// A pull is not cancelled with the request that asked for it: a control
// plane that gave up waiting still gets the image, within this bound.
constexpr auto kPullLimit = std::chrono::minutes(15);

// A new kind needs an entry in KindOf and a case in the switches of List, Create, Remove and
// Prune.
enum class Kind { kImages, kVolumes, kNetworks };

// Marks a mistake in the request with the invalid code; errors from the client are passed on as
// they are.
Error Invalid(std::string message) { return rpc::WireError(protocol::kCodeInvalid, std::move(message)); }

// The match is exact: "Images" and the empty string are refused.
Result<Kind> KindOf(const std::string& kind) {
  if (kind == "images") return Kind::kImages;
  if (kind == "volumes") return Kind::kVolumes;
  if (kind == "networks") return Kind::kNetworks;
  return Fail(Invalid("unknown docker resource kind " + Quote(kind) + " (want images, volumes or networks)"));
}

// The Engine client of the registered "docker" provider.
Result<std::shared_ptr<Client>> ClientOf(const runtime::Registry& registry) {
  auto p = registry.Get(docker::kType);
  if (!p) return Fail(p.error());
  // The cast gives null when the provider under this type is of another class; that and a provider
  // without a client get the same "not supported" answer.
  auto provider = std::dynamic_pointer_cast<docker::Provider>(*p);
  if (!provider || !provider->Client()) {
    return Fail(WrapSuffix(runtime::kErrNotSupported, "docker resource management"));
  }
  return provider->Client();
}

// A list answered as {"<kind>": [...]}; an empty list is [], never null.
template <class T>
Result<json::RawJson> ListAnswer(std::string_view kind, Result<std::vector<T>> list) {
  // A failed listing returns its error before any JSON is written.
  if (!list) return Fail(list.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // The key is the request's own kind text, which KindOf has already limited to three words; no
  // images gives {"images":[]}.
  w.Key(kind);
  w.BeginArray();
  for (const auto& item : *list) json::Write(w, item);
  w.EndArray();
  w.EndObject();
  return json::RawJson{std::move(out)};
}

Result<json::RawJson> List(Client& c, const Context& ctx, const DockerResourceParams& p) {
  auto kind = KindOf(p.kind);
  if (!kind) return Fail(kind.error());
  Result<json::RawJson> answer = Fail(Error("unreachable"));
  switch (*kind) {
    case Kind::kImages: answer = ListAnswer(p.kind, c.ListImages(ctx)); break;
    case Kind::kVolumes: answer = ListAnswer(p.kind, c.ListVolumes(ctx)); break;
    case Kind::kNetworks: answer = ListAnswer(p.kind, c.ListNetworks(ctx)); break;
  }
  // A host with thousands of images lists megabytes: they count against the
  // session's reply budget from here until the writer takes them.
  if (answer) {
    if (auto r = rpc::ReserveReply(ctx, answer->text.size() + rpc::kReplyEnvelopeBytes); !r) return Fail(r.error());
  }
  return answer;
}

Result<void> Create(Client& c, const Context& ctx, const DockerResourceParams& p) {
  auto kind = KindOf(p.kind);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::kImages: {
      if (p.image.empty()) return Fail(Invalid("image reference is required"));
      // The deadline hangs on a background context, not on ctx, so the end of the request does not
      // reach the pull. The handler itself stays here until PullImage returns, and cancel runs
      // only after that.
      auto [pull_ctx, cancel] = WithTimeout(Context::Background(), kPullLimit);
      auto r = c.PullImage(pull_ctx, p.image);
      cancel();
      return r;
    }
    case Kind::kVolumes:
      if (p.name.empty()) return Fail(Invalid("volume name is required"));
      return c.CreateVolume(ctx, p.name, p.driver, p.labels);
    case Kind::kNetworks:
      if (p.name.empty()) return Fail(Invalid("network name is required"));
      return c.CreateNetwork(ctx, p.name, p.driver, p.internal);
  }
  return Fail(Error("unreachable"));
}

Result<void> Remove(Client& c, const Context& ctx, const DockerResourceParams& p) {
  // Checked before the kind, so a request lacking both is told about the id.
  if (p.id.empty()) return Fail(Invalid("id is required"));
  auto kind = KindOf(p.kind);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::kImages: return c.RemoveImage(ctx, p.id, p.force);
    case Kind::kVolumes: return c.RemoveVolume(ctx, p.id, p.force);
    // Networks have no forced removal here: p.force is not passed on.
    case Kind::kNetworks: return c.RemoveNetwork(ctx, p.id);
  }
  return Fail(Error("unreachable"));
}

// Only p.kind is read; an id or name in the request does not narrow what is pruned.
Result<docker::PruneResult> Prune(Client& c, const Context& ctx, const DockerResourceParams& p) {
  auto kind = KindOf(p.kind);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::kImages: return c.PruneImages(ctx);
    case Kind::kVolumes: return c.PruneVolumes(ctx);
    case Kind::kNetworks: return c.PruneNetworks(ctx);
  }
  return Fail(Error("unreachable"));
}

// Takes the empty parameters only to fit the call shape WithClient expects.
Result<docker::DiskUsage> Usage(Client& c, const Context& ctx, const rpc::NoParams&) { return c.GetDiskUsage(ctx); }

// Binds op to the registry's Docker client, looked up per request.
template <class Params, class Op>
rpc::HandlerFunc WithClient(std::shared_ptr<runtime::Registry> registry, Op op) {
  return rpc::Call<Params>([registry = std::move(registry), op = std::move(op)](const Context& ctx, const Params& p) {
    using R = decltype(op(std::declval<Client&>(), ctx, p));
    auto c = ClientOf(*registry);
    // R is the operation's own result type, so a failed lookup and the operation's answer leave
    // the lambda as one type.
    if (!c) return R(std::unexpected(c.error()));
    // The local c shares ownership of the client, keeping it alive until the operation returns.
    return op(**c, ctx, p);
  });
}

}  // namespace

// Each handler gets its own copy of the shared pointer, so the registry lives at least as long as
// any of them.
void RegisterDockerResourceMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry) {
  methods.Call(std::string(protocol::kMethodDockerResourceList), WithClient<DockerResourceParams>(registry, List));
  methods.Call(std::string(protocol::kMethodDockerResourceCreate), WithClient<DockerResourceParams>(registry, Create));
  methods.Call(std::string(protocol::kMethodDockerResourceRemove), WithClient<DockerResourceParams>(registry, Remove));
  methods.Call(std::string(protocol::kMethodDockerResourcePrune), WithClient<DockerResourceParams>(registry, Prune));
  methods.Call(std::string(protocol::kMethodDockerDiskUsage), WithClient<rpc::NoParams>(registry, Usage));
}

}  // namespace halvo::methods
