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
#include "rpc/handler.h"
#include "runtime/errors.h"
#include "runtime/interfaces.h"

namespace halvo::agent {
namespace {

using rpc::AgentStream;
using rpc::RpcRegistry;
using runtime::Registry;

using RuntimePtr = std::shared_ptr<runtime::Runtime>;

// An identifier shorter than this never matches by prefix: short prefixes of
// hexadecimal container ids collide too easily to pick a runtime by them.
constexpr std::size_t kMinIDPrefix = 12;

constexpr std::string_view kDefaultKillSignal = "SIGKILL";

// Steady-clock deadlines are held in signed 64-bit nanoseconds, so a timeout
// of more than about 292 years would overflow into the past and expire at
// once. Anything longer than this is no limit in practice.
constexpr std::int64_t kMaxExecTimeoutSeconds = std::int64_t{100} * 365 * 24 * 3600;

// The runtime a request names by type and identifier.
Result<RuntimePtr> resolveRuntime(const Context& ctx, const Registry& registry, const std::string& type,
                                  const std::string& id) {
  auto provider = registry.Get(type);
  if (!provider) return Fail(provider.error());
  return (*provider)->Get(ctx, id);
}

// The optional operation I of the runtime that params name, or the
// not-supported error "<what> on <params' type>" when it has none.
template <class I, class Params>
Result<std::shared_ptr<I>> resolveOperation(const Context& ctx, const Registry& registry, const Params& params,
                                            std::string_view what) {
  auto rt = resolveRuntime(ctx, registry, params.type, params.id);
  if (!rt) return Fail(rt.error());
  auto op = runtime::As<I>(*rt);
  if (!op) return Fail(WrapSuffix(runtime::ErrNotSupported, fmt::format("{} on {}", what, params.type)));
  return op;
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

Result<protocol::PingResult> handlePing(const Context&, rpc::NoParams) {
  return protocol::PingResult{FormatRFC3339(Time::NowLocal())};
}

Result<protocol::RuntimeListResult> handleList(const Registry& registry, const Context& ctx,
                                         const protocol::RuntimeListParams& params) {
  protocol::RuntimeListResult result;
  for (const auto& provider : registry.Providers()) {
    const runtime::Type type = provider->Type();
    if (!params.type.empty() && type.str() != params.type) continue;
    // An unavailable provider has nothing to list; its state is reported by
    // the heartbeat, so the listing leaves it out rather than failing.
    if (!provider->Availability(ctx).available) continue;
    auto descriptors = provider->List(ctx);
    if (!descriptors) return Fail(Wrap(fmt::format("provider {}", type.str()), descriptors.error()));
    const auto capabilities = provider->Capabilities().Strings();
    for (auto& d : *descriptors) {
      result.runtimes.push_back(protocol::RuntimeInfo{std::move(d), capabilities});
    }
  }
  return result;
}

Result<protocol::RuntimeInfo> handleGet(const Registry& registry, const Context& ctx,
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
    if (d.name == want || (want.size() >= kMinIDPrefix && d.id.str().starts_with(want))) match = i;
  }
  if (!match) return Fail(WrapSuffix(runtime::ErrNotFound, fmt::format("{}/{}", params.type, params.id)));
  return protocol::RuntimeInfo{std::move((*descriptors)[*match]), (*provider)->Capabilities().Strings()};
}

Result<runtime::Metrics> handleMetrics(const Registry& registry, const Context& ctx,
                                 const protocol::RuntimeMetricsParams& params) {
  auto provider = resolveOperation<runtime::MetricsProvider>(ctx, registry, params, "metrics");
  if (!provider) return Fail(provider.error());
  return (*provider)->Metrics(ctx);
}

Result<void> handleAction(const Registry& registry, const Context& ctx, const protocol::RuntimeActionParams& params) {
  auto rt = resolveRuntime(ctx, registry, params.type, params.id);
  if (!rt) return Fail(rt.error());
  return applyAction(ctx, *rt, params);
}

Result<protocol::CreateResult> handleCreate(const Registry& registry, const Context& ctx,
                                      const protocol::RuntimeCreateParams& params) {
  if (auto r = params.spec.Validate(); !r) return Fail(r.error());
  auto provider = registry.Get(params.spec.type);
  if (!provider) return Fail(provider.error());
  auto rt = (*provider)->Create(ctx, params.spec);
  if (!rt) return Fail(rt.error());
  return protocol::CreateResult{(*rt)->ID().str()};
}

Result<void> handleUpdate(const Registry& registry, const Context& ctx, const protocol::RuntimeUpdateParams& params) {
  auto updater = resolveOperation<runtime::Updater>(ctx, registry, params, "update");
  if (!updater) return Fail(updater.error());
  // The spec is the provider's to judge: an update may legitimately carry
  // only the configuration, without the name and type a creation needs.
  return (*updater)->Update(ctx, params.spec);
}

Result<json::RawJson> handleInspect(const Registry& registry, const Context& ctx,
                              const protocol::RuntimeInspectParams& params) {
  auto inspector = resolveOperation<runtime::Inspector>(ctx, registry, params, "inspect");
  if (!inspector) return Fail(inspector.error());
  auto doc = (*inspector)->Inspect(ctx);
  if (!doc) return Fail(doc.error());
  // The document is embedded in the response as it is: text that is not
  // JSON would make the whole response unreadable for the control plane.
  auto checked = json::Compact(doc->text);
  if (!checked) return Fail(Wrap("inspect: provider returned invalid JSON", checked.error()));
  return std::move(*checked);
}

Result<void> handleRemove(const Registry& registry, const Context& ctx, const protocol::RuntimeRemoveParams& params) {
  auto provider = registry.Get(params.type);
  if (!provider) return Fail(provider.error());
  // Not looked up first: the provider knows best how to remove a runtime it
  // can no longer fully describe.
  runtime::RemoveOptions opts{.force = params.force, .purge = params.purge};
  return (*provider)->Remove(ctx, params.id, opts);
}

Result<protocol::RuntimeExecResult> handleExec(const Registry& registry, const Context& ctx,
                                         const protocol::RuntimeExecParams& params) {
  auto execer = resolveOperation<runtime::Execer>(ctx, registry, params, "exec");
  if (!execer) return Fail(execer.error());

  Context exec_ctx = ctx;
  CancelFunc cancel;
  if (params.timeout_seconds >= 1) {
    auto seconds = std::min(params.timeout_seconds, kMaxExecTimeoutSeconds);
    std::tie(exec_ctx, cancel) = WithTimeout(ctx, std::chrono::seconds(seconds));
  }

  auto out = std::make_shared<limitedBuffer>(kExecOutputLimit);
  auto err = std::make_shared<limitedBuffer>(kExecOutputLimit);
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
  result.stdout_data.data = std::move(out->bytes());
  result.stderr_data.data = std::move(err->bytes());
  result.truncated = out->truncated() || err->truncated();
  return result;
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

Result<void> handleLogs(const Registry& registry, const Context& ctx, const protocol::RuntimeLogsParams& params,
                  AgentStream& stream) {
  auto streamer = resolveOperation<runtime::LogStreamer>(ctx, registry, params, "logs");
  if (!streamer) return Fail(streamer.error());

  runtime::LogOptions opts;
  opts.follow = params.follow;
  opts.tail = params.tail;
  opts.timestamps = params.timestamps;
  auto logs = (*streamer)->Logs(ctx, opts);
  if (!logs) return Fail(logs.error());
  logStreamCloser closer(**logs);

  for (;;) {
    auto entry = (*logs)->Next(ctx);
    if (!entry) {
      if (Is(entry.error(), ErrEOF)) return Ok();
      // Once the stream is over, the provider's error is only the echo of
      // our own cancellation and not worth reporting.
      if (ctx.Done()) return Ok();
      return Fail(entry.error());
    }
    protocol::LogLine line{entry->timestamp, entry->source.str(), std::move(entry->line.data)};
    // A failed send means the stream has ended: nobody is left to tell.
    if (!stream.SendJSON(line)) return Ok();
  }
}

// A call handler of the registry: fn with the registry bound.
template <class Params, class T>
rpc::HandlerFunc onRegistry(std::shared_ptr<Registry> registry,
                            Result<T> (*fn)(const Registry&, const Context&, const Params&)) {
  return rpc::Call<Params>(
      [registry = std::move(registry), fn](const Context& ctx, const Params& params) {
        return fn(*registry, ctx, params);
      });
}

}  // namespace

void registerCoreHandlers(RpcRegistry& rpc, std::shared_ptr<Registry> registry) {
  rpc.call(std::string(protocol::kMethodPing), rpc::Call<rpc::NoParams>(handlePing));
  rpc.call(std::string(protocol::kMethodRuntimeList), onRegistry(registry, handleList));
  rpc.call(std::string(protocol::kMethodRuntimeGet), onRegistry(registry, handleGet));
  // "fs.roots" (the file roots that runtimes expose) takes its place here.
  rpc.call(std::string(protocol::kMethodRuntimeMetrics), onRegistry(registry, handleMetrics));
  rpc.call(std::string(protocol::kMethodRuntimeAction), onRegistry(registry, handleAction));
  rpc.call(std::string(protocol::kMethodRuntimeCreate), onRegistry(registry, handleCreate));
  rpc.call(std::string(protocol::kMethodRuntimeUpdate), onRegistry(registry, handleUpdate));
  rpc.call(std::string(protocol::kMethodRuntimeInspect), onRegistry(registry, handleInspect));
  rpc.call(std::string(protocol::kMethodRuntimeRemove), onRegistry(registry, handleRemove));
  rpc.call(std::string(protocol::kMethodRuntimeExec), onRegistry(registry, handleExec));
  rpc.stream(std::string(protocol::kMethodRuntimeLogs),
             rpc::Stream<protocol::RuntimeLogsParams>(
                 [registry](const Context& ctx, const protocol::RuntimeLogsParams& params, AgentStream& stream) {
                   return handleLogs(*registry, ctx, params, stream);
                 }));
}

}  // namespace halvo::agent
