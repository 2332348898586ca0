#include "methods/console.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/eof.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "methods/runtime.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/handler.h"
#include "runtime/interfaces.h"

namespace halvo::methods {
namespace {

// Sends the runtime's last `tail` log lines, one data frame each with a
// line feed. Anything that goes wrong only cuts the replay short: the live
// console is what the caller came for.
void ReplayBacklog(const Context& ctx, runtime::LogStreamer& streamer, std::int64_t tail, rpc::AgentStream& stream) {
  runtime::LogOptions opts;
  opts.tail = tail;
  auto logs = streamer.Logs(ctx, opts);
  if (!logs) return;
  for (;;) {
    auto entry = (*logs)->Next(ctx);
    if (!entry) break;
    entry->line.data.push_back('\n');
    if (!stream.Send(entry->line.data)) break;
  }
  (void)(*logs)->Close();
}

// Output on a task of its own, input on the handler's task, until the
// stream ends, the console ends, or input cannot be delivered. The caller
// closes the console, which also releases a reader blocked in Read.
Result<void> PipeConsole(runtime::Console& console, rpc::AgentStream& stream) {
  const Context& sctx = stream.Ctx();
  auto [loop_ctx, stop_loop] = WithCancel(sctx);
  // One place: the reader leaves its reason and goes, whatever the loop does.
  BoundedQueue<Error> reader_done(1);
  TaskGroup tasks(Context::Background());
  auto started = tasks.Go([&console, &stream, &reader_done, stop_loop = stop_loop](const Context&) {
    std::vector<char> buf(kConsoleChunk);
    Error why = kErrEof;
    for (;;) {
      auto n = console.Read(buf);
      if (!n) {
        why = n.error();
        break;
      }
      if (*n == 0) continue;
      if (auto sent = stream.Send(std::string_view(buf.data(), *n)); !sent) {
        why = sent.error();
        break;
      }
    }
    (void)reader_done.TryPush(why);
    stop_loop();
  });
  if (!started) return Fail(started.error());

  Result<void> result;
  for (;;) {
    auto env = stream.in.Pop(loop_ctx);
    if (!env) {
      if (sctx.Done()) break;
      auto why = reader_done.TryPop();
      if (why && !Is(*why, kErrEof) && !sctx.Done()) result = Fail(*why);
      break;
    }
    if (env->op != protocol::kOpData) continue;
    // The console was opened under the stream's context: a write that waits
    // on a runtime that does not read its input ends with the stream.
    if (auto w = console.Write(env->data.data); !w) {
      if (!sctx.Done()) result = Fail(Wrap("write to console", w.error()));
      break;
    }
  }
  (void)console.Close();
  tasks.Wait(Context::Background());
  return result;
}

Result<void> HandleConsole(const runtime::Registry& registry, const Context& ctx,
                           const protocol::RuntimeConsoleParams& params, rpc::AgentStream& stream) {
  auto rt = ResolveRuntime(ctx, registry, params.type, params.id);
  if (!rt) return Fail(rt.error());
  auto consoles = runtime::As<runtime::ConsoleProvider>(*rt);
  if (!consoles) return Fail(OperationNotSupported("console", params.type));

  if (params.tail > 0) {
    if (auto streamer = runtime::As<runtime::LogStreamer>(*rt)) ReplayBacklog(ctx, *streamer, params.tail, stream);
  }
  auto console = consoles->Console(stream.Ctx());
  if (!console) return Fail(console.error());
  return PipeConsole(**console, stream);
}

}  // namespace

void RegisterConsoleMethods(rpc::RpcRegistry& rpc, std::shared_ptr<runtime::Registry> registry) {
  rpc.Stream(std::string(protocol::kMethodRuntimeConsole),
             rpc::Stream<protocol::RuntimeConsoleParams>(
                 [registry = std::move(registry)](const Context& ctx, const protocol::RuntimeConsoleParams& params,
                                                  rpc::AgentStream& stream) {
                   return HandleConsole(*registry, ctx, params, stream);
                 }));
}

}  // namespace halvo::methods
