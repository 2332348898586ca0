#include "methods/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/quote.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/handler.h"
#include "rpc/reply_budget.h"
#include "runtime/answer_deadline.h"
#include "runtime/errors.h"

namespace halvo::methods {
namespace {

using runtime::Registry;

using RuntimePtr = std::shared_ptr<runtime::Runtime>;

// An identifier shorter than this never matches by prefix: short prefixes of
// hexadecimal container ids collide too easily to pick a runtime by them.
constexpr std::size_t kMinIdPrefix = 12;

constexpr std::string_view kDefaultKillSignal = "SIGKILL";

// Steady-clock deadlines are held in signed 64-bit nanoseconds, so a timeout
// of more than about 292 years would overflow into the past and expire at
// once. Anything longer than this is no limit in practice.
constexpr std::int64_t kMaxExecTimeoutSeconds = std::int64_t{100} * 365 * 24 * 3600;

// Collects a command's output up to a limit. Writing always succeeds and
// claims the whole input, so that the command's output is drained to the
// end even after the cap: a producer told of a short write would stop
// reading the command's pipe and could leave it blocked.
class LimitedBuffer : public ByteSink {
 public:
  explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}

  Result<std::size_t> Write(std::string_view data) override {
    std::size_t room = limit_ > buf_.size() ? limit_ - buf_.size() : 0;
    if (room == 0) {
      if (!data.empty()) truncated_ = true;
      return data.size();
    }
    if (data.size() <= room) {
      buf_.append(data);
    } else {
      buf_.append(data.substr(0, room));
      truncated_ = true;
    }
    return data.size();
  }

  std::string& Bytes() { return buf_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buf_;
  std::size_t limit_;
  bool truncated_ = false;
};

Result<void> ApplyAction(const Context& ctx, const RuntimePtr& rt, const protocol::RuntimeActionParams& params) {
  const std::string& action = params.action;
  auto unsupported = [&] {
    return Fail(WrapSuffix(runtime::kErrNotSupported, fmt::format("action {} on {}", Quote(action), rt->Type().str())));
  };
  if (action == "start") return rt->Start(ctx);
  if (action == "stop") return rt->Stop(ctx, params.stop);
  if (action == "restart") return rt->Restart(ctx, params.stop);
  if (action == "kill") {
    auto killer = runtime::As<runtime::Killer>(rt);
    if (!killer) return unsupported();
    return killer->Kill(ctx, params.signal.empty() ? std::string(kDefaultKillSignal) : params.signal);
  }
  if (action == "pause" || action == "resume") {
    auto pauser = runtime::As<runtime::Pauser>(rt);
    if (!pauser) return unsupported();
    return action == "pause" ? pauser->Pause(ctx) : pauser->Resume(ctx);
  }
  if (action == "reload") {
    auto reloader = runtime::As<runtime::Reloader>(rt);
    if (!reloader) return unsupported();
    return reloader->Reload(ctx);
  }
  auto invoker = runtime::As<runtime::ActionInvoker>(rt);
  if (!invoker) return Fail(WrapSuffix(runtime::kErrNotSupported, fmt::format("action {}", Quote(action))));
  return invoker->InvokeAction(ctx, action);
}

Result<protocol::RuntimeListResult> HandleList(const Registry& registry, const Context& ctx,
                                               const protocol::RuntimeListParams& params) {
  protocol::RuntimeListResult result;
  for (const auto& provider : registry.Providers()) {
    const runtime::Type type = provider->Type();
    if (!params.type.empty() && type.str() != params.type) continue;
    // An unavailable provider has nothing to list; its state is reported by
    // the heartbeat, so the listing leaves it out rather than failing.
    // Listing every type, each provider gets a deadline: one that never
    // answers (a hung Engine) is left out like an unavailable one, and the
    // others are listed. Asked for by type, it gets the caller's time.
    const bool every = params.type.empty();
    if (!(every ? runtime::AvailabilityWithin(ctx, *provider) : provider->Availability(ctx)).available) continue;
    auto descriptors = every ? runtime::ListWithin(ctx, *provider) : provider->List(ctx);
    if (!descriptors && runtime::DidNotAnswer(descriptors.error())) continue;
    if (!descriptors) return Fail(Wrap(fmt::format("provider {}", type.str()), descriptors.error()));
    const auto capabilities = provider->Capabilities().Strings();
    for (auto& d : *descriptors) {
      result.runtimes.push_back(protocol::RuntimeInfo{std::move(d), capabilities});
    }
  }
  return result;
}

Result<protocol::RuntimeInfo> HandleGet(const Registry& registry, const Context& ctx,
                                        const protocol::RuntimeGetParams& params) {
  auto provider = registry.Get(params.type);
  if (!provider) return Fail(provider.error());
  auto descriptors = (*provider)->List(ctx);
  if (!descriptors) return Fail(descriptors.error());

  // An exact identifier wins over everything; otherwise the first runtime
  // in list order whose name equals the text, or whose identifier begins
  // with it, is the answer.
  const std::string& want = params.id;
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < descriptors->size(); ++i) {
    const auto& d = (*descriptors)[i];
    if (d.id.str() == want) {
      match = i;
      break;
    }
    if (match) continue;
    if (d.name == want || (want.size() >= kMinIdPrefix && d.id.str().starts_with(want))) match = i;
  }
  if (!match) return Fail(WrapSuffix(runtime::kErrNotFound, fmt::format("{}/{}", params.type, params.id)));
  return protocol::RuntimeInfo{std::move((*descriptors)[*match]), (*provider)->Capabilities().Strings()};
}

Result<runtime::Metrics> HandleMetrics(const Registry& registry, const Context& ctx,
                                       const protocol::RuntimeMetricsParams& params) {
  auto provider = ResolveOperation<runtime::MetricsProvider>(ctx, registry, params, "metrics");
  if (!provider) return Fail(provider.error());
  return (*provider)->Metrics(ctx);
}

Result<void> HandleAction(const Registry& registry, const Context& ctx, const protocol::RuntimeActionParams& params) {
  auto rt = ResolveRuntime(ctx, registry, params.type, params.id);
  if (!rt) return Fail(rt.error());
  return ApplyAction(ctx, *rt, params);
}

Result<protocol::CreateResult> HandleCreate(const Registry& registry, const Context& ctx,
                                            const protocol::RuntimeCreateParams& params) {
  if (auto r = params.spec.Validate(); !r) return Fail(r.error());
  auto provider = registry.Get(params.spec.type);
  if (!provider) return Fail(provider.error());
  auto rt = (*provider)->Create(ctx, params.spec);
  if (!rt) return Fail(rt.error());
  return protocol::CreateResult{(*rt)->ID().str()};
}

Result<void> HandleUpdate(const Registry& registry, const Context& ctx, const protocol::RuntimeUpdateParams& params) {
  auto updater = ResolveOperation<runtime::Updater>(ctx, registry, params, "update");
  if (!updater) return Fail(updater.error());
  // The spec is the provider's to judge: an update may legitimately carry
  // only the configuration, without the name and type a creation needs.
  return (*updater)->Update(ctx, params.spec);
}

Result<json::RawJson> HandleInspect(const Registry& registry, const Context& ctx,
                                    const protocol::RuntimeInspectParams& params) {
  auto inspector = ResolveOperation<runtime::Inspector>(ctx, registry, params, "inspect");
  if (!inspector) return Fail(inspector.error());
  auto doc = (*inspector)->Inspect(ctx);
  if (!doc) return Fail(doc.error());
  // The document is embedded in the response as it is: text that is not
  // JSON would make the whole response unreadable for the control plane.
  auto checked = json::Compact(doc->text);
  if (!checked) return Fail(Wrap("inspect: provider returned invalid JSON", checked.error()));
  // A document of megabytes (a plugin's may be 8 MiB) counts against the
  // session's reply budget from here until the writer takes it.
  std::string().swap(doc->text);
  if (auto r = rpc::ReserveReply(ctx, checked->text.size() + rpc::kReplyEnvelopeBytes); !r) return Fail(r.error());
  return std::move(*checked);
}

Result<void> HandleRemove(const Registry& registry, const Context& ctx, const protocol::RuntimeRemoveParams& params) {
  auto provider = registry.Get(params.type);
  if (!provider) return Fail(provider.error());
  // Not looked up first: the provider knows best how to remove a runtime it
  // can no longer fully describe.
  runtime::RemoveOptions opts{.force = params.force, .purge = params.purge};
  return (*provider)->Remove(ctx, params.id, opts);
}

Result<protocol::RuntimeExecResult> HandleExec(const Registry& registry, const Context& ctx,
                                               const protocol::RuntimeExecParams& params) {
  auto execer = ResolveOperation<runtime::Execer>(ctx, registry, params, "exec");
  if (!execer) return Fail(execer.error());

  Context exec_ctx = ctx;
  CancelFunc cancel;
  if (params.timeout_seconds >= 1) {
    auto seconds = std::min(params.timeout_seconds, kMaxExecTimeoutSeconds);
    std::tie(exec_ctx, cancel) = WithTimeout(ctx, std::chrono::seconds(seconds));
  }

  auto out = std::make_shared<LimitedBuffer>(kExecOutputLimit);
  auto err = std::make_shared<LimitedBuffer>(kExecOutputLimit);
  runtime::ExecSpec spec;
  spec.cmd = params.cmd;
  spec.env = params.env;
  spec.working_dir = params.working_dir;
  spec.user = params.user;
  spec.stdout_sink = out;
  spec.stderr_sink = err;
  auto res = (*execer)->Exec(exec_ctx, spec);
  cancel();
  if (!res) return Fail(res.error());

  protocol::RuntimeExecResult result;
  result.exit_code = res->exit_code;
  result.stdout_data.data = std::move(out->Bytes());
  result.stderr_data.data = std::move(err->Bytes());
  result.truncated = out->Truncated() || err->Truncated();
  return result;
}

// A call handler of the registry: fn with the registry bound.
template <class Params, class T>
rpc::HandlerFunc OnRegistry(std::shared_ptr<Registry> registry,
                            Result<T> (*fn)(const Registry&, const Context&, const Params&)) {
  return rpc::Call<Params>([registry = std::move(registry), fn](const Context& ctx, const Params& params) {
    return fn(*registry, ctx, params);
  });
}

}  // namespace

Result<std::shared_ptr<runtime::Runtime>> ResolveRuntime(const Context& ctx, const runtime::Registry& registry,
                                                         const std::string& type, const std::string& id) {
  auto provider = registry.Get(type);
  if (!provider) return Fail(provider.error());
  return (*provider)->Get(ctx, id);
}

Error OperationNotSupported(std::string_view what, std::string_view type) {
  return WrapSuffix(runtime::kErrNotSupported, fmt::format("{} on {}", what, type));
}

void RegisterRuntimeMethods(rpc::RpcRegistry& rpc, std::shared_ptr<Registry> registry) {
  rpc.Call(std::string(protocol::kMethodRuntimeList), OnRegistry(registry, HandleList));
  rpc.Call(std::string(protocol::kMethodRuntimeGet), OnRegistry(registry, HandleGet));
  rpc.Call(std::string(protocol::kMethodRuntimeMetrics), OnRegistry(registry, HandleMetrics));
  rpc.Call(std::string(protocol::kMethodRuntimeAction), OnRegistry(registry, HandleAction));
  rpc.Call(std::string(protocol::kMethodRuntimeCreate), OnRegistry(registry, HandleCreate));
  rpc.Call(std::string(protocol::kMethodRuntimeUpdate), OnRegistry(registry, HandleUpdate));
  rpc.Call(std::string(protocol::kMethodRuntimeInspect), OnRegistry(registry, HandleInspect));
  rpc.Call(std::string(protocol::kMethodRuntimeRemove), OnRegistry(registry, HandleRemove));
  rpc.Call(std::string(protocol::kMethodRuntimeExec), OnRegistry(registry, HandleExec));
}

}  // namespace halvo::methods
