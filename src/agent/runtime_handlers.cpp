#include "agent/runtime_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/eof.h"
#include "core/quote.h"
#include "core/time.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "runtime/errors.h"
#include "runtime/interfaces.h"

namespace halvo::agent {
namespace {

using rpc::decodeParams;
using rpc::perr;
using rpc::Reply;
using rpc::RpcRegistry;
using rpc::AgentStream;

using RegistryPtr = std::shared_ptr<runtime::Registry>;
using RuntimePtr = std::shared_ptr<runtime::Runtime>;

// An identifier shorter than this never matches by prefix: short prefixes of
// hexadecimal container ids collide too easily to pick a runtime by them.
constexpr std::size_t kMinIDPrefix = 12;

constexpr std::string_view kDefaultKillSignal = "SIGKILL";

// Steady-clock deadlines are held in signed 64-bit nanoseconds, so a timeout
// of more than about 292 years would overflow into the past and expire at
// once. Anything longer than this is no limit in practice.
constexpr std::int64_t kMaxExecTimeoutSeconds = std::int64_t{100} * 365 * 24 * 3600;

Reply failed(const Error& err) { return Reply::Failed(perr(err)); }

Error notSupported(std::string_view what, std::string_view type) {
  return WrapSuffix(runtime::ErrNotSupported, fmt::format("{} on {}", what, type));
}

Result<RuntimePtr> resolveRuntime(const Context& ctx, const runtime::Registry& registry, const std::string& type,
                                  const std::string& id) {
  auto provider = registry.Get(type);
  if (!provider) return Fail(provider.error());
  return (*provider)->Get(ctx, id);
}

// Collects a command's output up to a limit. Writing always succeeds and
// claims the whole input, so that the command's output is drained to the
// end even after the cap: a producer told of a short write would stop
// reading the command's pipe and could leave it blocked.
class limitedBuffer : public ByteSink {
 public:
  explicit limitedBuffer(std::size_t limit) : limit_(limit) {}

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

  std::string& bytes() { return buf_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buf_;
  std::size_t limit_;
  bool truncated_ = false;
};

Result<void> applyAction(const Context& ctx, const RuntimePtr& rt, const protocol::RuntimeActionParams& params) {
  const std::string& action = params.action;
  auto unsupported = [&] {
    return Fail(WrapSuffix(runtime::ErrNotSupported, fmt::format("action {} on {}", Quote(action), rt->Type().str())));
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
  if (!invoker) return Fail(WrapSuffix(runtime::ErrNotSupported, fmt::format("action {}", Quote(action))));
  return invoker->InvokeAction(ctx, action);
}

Reply handlePing() { return Reply::Of(protocol::PingResult{FormatRFC3339(Time::NowLocal())}); }

Reply handleList(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeListParams>(raw);
  if (!params) return Reply::Failed(params.error());

  protocol::RuntimeListResult result;
  for (const auto& provider : registry->Providers()) {
    const runtime::Type type = provider->Type();
    if (!params->type.empty() && type.str() != params->type) continue;
    // An unavailable provider has nothing to list; its state is reported by
    // the heartbeat, so the listing leaves it out rather than failing.
    if (!provider->Availability(ctx).available) continue;
    auto descriptors = provider->List(ctx);
    if (!descriptors) return failed(Wrap(fmt::format("provider {}", type.str()), descriptors.error()));
    const auto capabilities = provider->Capabilities().Strings();
    for (auto& d : *descriptors) {
      result.runtimes.push_back(protocol::RuntimeInfo{std::move(d), capabilities});
    }
  }
  return Reply::Of(result);
}

Reply handleGet(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeGetParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto provider = registry->Get(params->type);
  if (!provider) return failed(provider.error());
  auto descriptors = (*provider)->List(ctx);
  if (!descriptors) return failed(descriptors.error());

  // An exact identifier wins over everything; otherwise the first runtime
  // in list order whose name equals the text, or whose identifier begins
  // with it, is the answer.
  const std::string& want = params->id;
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < descriptors->size(); ++i) {
    const auto& d = (*descriptors)[i];
    if (d.id.str() == want) {
      match = i;
      break;
    }
    if (match) continue;
    if (d.name == want || (want.size() >= kMinIDPrefix && d.id.str().starts_with(want))) match = i;
  }
  if (!match) {
    return failed(WrapSuffix(runtime::ErrNotFound, fmt::format("{}/{}", params->type, params->id)));
  }
  return Reply::Of(protocol::RuntimeInfo{std::move((*descriptors)[*match]), (*provider)->Capabilities().Strings()});
}

Reply handleMetrics(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeMetricsParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return failed(rt.error());
  auto provider = runtime::As<runtime::MetricsProvider>(*rt);
  if (!provider) return failed(notSupported("metrics", params->type));
  auto metrics = provider->Metrics(ctx);
  if (!metrics) return failed(metrics.error());
  return Reply::Of(*metrics);
}

Reply handleAction(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeActionParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return failed(rt.error());
  if (auto r = applyAction(ctx, *rt, *params); !r) return failed(r.error());
  return Reply::None();
}

Reply handleCreate(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeCreateParams>(raw);
  if (!params) return Reply::Failed(params.error());
  if (auto r = params->spec.Validate(); !r) return failed(r.error());
  auto provider = registry->Get(params->spec.type);
  if (!provider) return failed(provider.error());
  auto rt = (*provider)->Create(ctx, params->spec);
  if (!rt) return failed(rt.error());
  return Reply::Of(protocol::CreateResult{(*rt)->ID().str()});
}

Reply handleUpdate(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeUpdateParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return failed(rt.error());
  auto updater = runtime::As<runtime::Updater>(*rt);
  if (!updater) return failed(notSupported("update", params->type));
  // The spec is the provider's to judge: an update may legitimately carry
  // only the configuration, without the name and type a creation needs.
  if (auto r = updater->Update(ctx, params->spec); !r) return failed(r.error());
  return Reply::None();
}

Reply handleInspect(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeInspectParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return failed(rt.error());
  auto inspector = runtime::As<runtime::Inspector>(*rt);
  if (!inspector) return failed(notSupported("inspect", params->type));
  auto doc = inspector->Inspect(ctx);
  if (!doc) return failed(doc.error());
  return Reply::Raw(std::move(*doc));
}

Reply handleRemove(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeRemoveParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto provider = registry->Get(params->type);
  if (!provider) return failed(provider.error());
  // Not looked up first: the provider knows best how to remove a runtime it
  // can no longer fully describe.
  runtime::RemoveOptions opts{.force = params->force, .purge = params->purge};
  if (auto r = (*provider)->Remove(ctx, params->id, opts); !r) return failed(r.error());
  return Reply::None();
}

Reply handleExec(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw) {
  auto params = decodeParams<protocol::RuntimeExecParams>(raw);
  if (!params) return Reply::Failed(params.error());
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return failed(rt.error());
  auto execer = runtime::As<runtime::Execer>(*rt);
  if (!execer) return failed(notSupported("exec", params->type));

  Context execCtx = ctx;
  CancelFunc cancel;
  if (params->timeout_seconds >= 1) {
    auto seconds = std::min(params->timeout_seconds, kMaxExecTimeoutSeconds);
    std::tie(execCtx, cancel) = WithTimeout(ctx, std::chrono::seconds(seconds));
  }

  auto out = std::make_shared<limitedBuffer>(kExecOutputLimit);
  auto err = std::make_shared<limitedBuffer>(kExecOutputLimit);
  runtime::ExecSpec spec;
  spec.cmd = params->cmd;
  spec.env = params->env;
  spec.working_dir = params->working_dir;
  spec.user = params->user;
  spec.stdout_sink = out;
  spec.stderr_sink = err;
  auto res = execer->Exec(execCtx, spec);
  cancel();
  if (!res) return failed(res.error());

  protocol::RuntimeExecResult result;
  result.exit_code = res->exit_code;
  result.stdout_data.data = std::move(out->bytes());
  result.stderr_data.data = std::move(err->bytes());
  result.truncated = out->truncated() || err->truncated();
  return Reply::Of(result);
}

// Releases a log stream on every way out of the handler, so that a follow
// on a provider (a process, a connection) never outlives the stream.
class logStreamCloser {
 public:
  explicit logStreamCloser(runtime::LogStream& logs) : logs_(logs) {}
  logStreamCloser(const logStreamCloser&) = delete;
  logStreamCloser& operator=(const logStreamCloser&) = delete;
  ~logStreamCloser() { (void)logs_.Close(); }

 private:
  runtime::LogStream& logs_;
};

std::optional<protocol::Error> handleLogs(const RegistryPtr& registry, const Context& ctx, const json::RawJson& raw,
                                          AgentStream& stream) {
  auto params = decodeParams<protocol::RuntimeLogsParams>(raw);
  if (!params) return params.error();
  auto rt = resolveRuntime(ctx, *registry, params->type, params->id);
  if (!rt) return perr(rt.error());
  auto streamer = runtime::As<runtime::LogStreamer>(*rt);
  if (!streamer) return perr(notSupported("logs", params->type));

  runtime::LogOptions opts;
  opts.follow = params->follow;
  opts.tail = params->tail;
  opts.timestamps = params->timestamps;
  auto logs = streamer->Logs(ctx, opts);
  if (!logs) return perr(logs.error());
  logStreamCloser closer(**logs);

  for (;;) {
    auto entry = (*logs)->Next(ctx);
    if (!entry) {
      if (Is(entry.error(), ErrEOF)) return std::nullopt;
      // Once the stream is over, the provider's error is only the echo of
      // our own cancellation and not worth reporting.
      if (ctx.Done()) return std::nullopt;
      return perr(entry.error());
    }
    protocol::LogLine line{entry->timestamp, entry->source.str(), std::move(entry->line.data)};
    // A failed send means the stream has ended: nobody is left to tell.
    if (!stream.SendJSON(line)) return std::nullopt;
  }
}

}  // namespace

void registerCoreHandlers(RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry) {
  auto bind = [registry](Reply (*fn)(const RegistryPtr&, const Context&, const json::RawJson&)) {
    return [registry, fn](const Context& ctx, const json::RawJson& params) { return fn(registry, ctx, params); };
  };
  rpc.call(std::string(protocol::kMethodPing), [](const Context&, const json::RawJson&) { return handlePing(); });
  rpc.call(std::string(protocol::kMethodRuntimeList), bind(handleList));
  rpc.call(std::string(protocol::kMethodRuntimeGet), bind(handleGet));
  // "fs.roots" (the file roots that runtimes expose) takes its place here.
  rpc.call(std::string(protocol::kMethodRuntimeMetrics), bind(handleMetrics));
  rpc.call(std::string(protocol::kMethodRuntimeAction), bind(handleAction));
  rpc.call(std::string(protocol::kMethodRuntimeCreate), bind(handleCreate));
  rpc.call(std::string(protocol::kMethodRuntimeUpdate), bind(handleUpdate));
  rpc.call(std::string(protocol::kMethodRuntimeInspect), bind(handleInspect));
  rpc.call(std::string(protocol::kMethodRuntimeRemove), bind(handleRemove));
  rpc.call(std::string(protocol::kMethodRuntimeExec), bind(handleExec));
  rpc.stream(std::string(protocol::kMethodRuntimeLogs),
             [registry](const Context& ctx, const json::RawJson& params, AgentStream& stream) {
               return handleLogs(registry, ctx, params, stream);
             });
}

}  // namespace halvo::agent
