#include "methods/logs.h"

#include <string>
#include <utility>

#include "core/eof.h"
#include "methods/runtime.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

// Releases a log stream on every way out of the handler.
class LogStreamCloser {
 public:
  explicit LogStreamCloser(runtime::LogStream& logs) : logs_(logs) {}
  LogStreamCloser(const LogStreamCloser&) = delete;
  LogStreamCloser& operator=(const LogStreamCloser&) = delete;
  ~LogStreamCloser() { (void)logs_.Close(); }

 private:
  runtime::LogStream& logs_;
};

Result<void> HandleLogs(const runtime::Registry& registry, const Context& ctx,
                        const protocol::RuntimeLogsParams& params, rpc::AgentStream& stream) {
  auto streamer = ResolveOperation<runtime::LogStreamer>(ctx, registry, params, "logs");
  if (!streamer) return Fail(streamer.error());

  runtime::LogOptions opts;
  opts.follow = params.follow;
  opts.tail = params.tail;
  opts.timestamps = params.timestamps;
  auto logs = (*streamer)->Logs(ctx, opts);
  if (!logs) return Fail(logs.error());
  LogStreamCloser closer(**logs);

  for (;;) {
    auto entry = (*logs)->Next(ctx);
    if (!entry) {
      if (Is(entry.error(), kErrEof)) return Ok();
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

}  // namespace

void RegisterLogMethods(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry) {
  rpc.Stream(std::string(protocol::kMethodRuntimeLogs),
             rpc::Stream<protocol::RuntimeLogsParams>(
                 [registry = std::move(registry)](const Context& ctx, const protocol::RuntimeLogsParams& params,
                                                  rpc::AgentStream& stream) {
                   return HandleLogs(*registry, ctx, params, stream);
                 }));
}

}  // namespace halvo::methods
