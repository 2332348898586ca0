#include "methods/logs.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/eof.h"
#include "methods/runtime.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/handler.h"
#include "rpc/wire_rules.h"

namespace halvo::methods {
namespace {

// From this many bytes sent by one log stream, the allocator is asked to
// hand free memory back once it ends. Its lines were copied from the ring
// on the writer's thread, queued, encoded on a task's thread and freed on
// the writer's: the heaps of all those threads keep the space free but
// resident, and a hundred follows of a chatty daemon left 180 MiB behind.
// A megabyte: a tail of the whole ring (4 MiB) is heavy.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
// The trim comes this long after a heavy stream ended: what the stream
// queued for the writer is freed only once written, and a second covers
// that; heavy streams ending meanwhile share the one trim.
constexpr auto kTrimDelay = std::chrono::seconds(1);

// A step of a parked follow sends at most about this many bytes of lines
// before it lets the session's other woken streams have their turn: a
// source that never runs dry (a container printing as fast as it can)
// would otherwise hold one of the session's two resumers for good.
constexpr std::size_t kStepBytes = 256 * 1024;

std::atomic<bool> trim_waiting{false};
std::atomic<bool> trim_again{false};

// A thread of its own, detached: it holds nothing but these two flags and
// ends a second or two later.
void TrimSoon() {
  if (trim_waiting.exchange(true)) {
    trim_again = true;
    return;
  }
  try {
    std::thread([] {
      do {
        trim_again = false;
        std::this_thread::sleep_for(kTrimDelay);
        malloc_trim(0);
      } while (trim_again.exchange(false));
      trim_waiting = false;
      // Asked between the last look and the line above.
      if (trim_again.exchange(false)) TrimSoon();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: trim now rather than never.
    trim_waiting = false;
    malloc_trim(0);
  }
}

// Gives memory back after a log stream that sent at least kTrimAfterBytes.
class StreamWeight {
 public:
  StreamWeight() = default;
  StreamWeight(const StreamWeight&) = delete;
  StreamWeight& operator=(const StreamWeight&) = delete;
  ~StreamWeight() {
    if (sent_ >= kTrimAfterBytes) TrimSoon();
  }
  void Sent(const std::vector<runtime::LogEntry>& entries) {
    for (const auto& e : entries) sent_ += e.line.data.size();
  }
  std::size_t Bytes() const { return sent_; }

 private:
  std::size_t sent_ = 0;
};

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

// Sends the entries of one batch as one run of data frames; false once the
// stream has ended (a failed send: nobody is left to tell).
bool SendEntries(rpc::AgentStream& stream, std::vector<runtime::LogEntry>& entries,
                 std::vector<protocol::LogLine>& lines, StreamWeight& weight) {
  weight.Sent(entries);
  lines.clear();
  lines.reserve(entries.size());
  for (auto& e : entries) lines.push_back(protocol::LogLine{e.timestamp, e.source.str(), std::move(e.line.data)});
  entries.clear();
  return bool(stream.SendJSONBatch(std::span<const protocol::LogLine>(lines)));
}

// A follow whose log can wait without a thread: each step sends every line
// that is waiting, batch after batch, and parks the stream again once none
// is left. A thousand idle followers then hold no thread between lines.
class ParkedFollow : public std::enable_shared_from_this<ParkedFollow> {
 public:
  ParkedFollow(std::unique_ptr<runtime::LogStream> logs, rpc::AgentStream& stream)
      : logs_(std::move(logs)), stream_(stream) {}
  ParkedFollow(const ParkedFollow&) = delete;
  ParkedFollow& operator=(const ParkedFollow&) = delete;
  ~ParkedFollow() { (void)logs_->Close(); }

  std::optional<protocol::Error> Step() {
    const std::size_t start = weight_.Bytes();
    for (;;) {
      if (stream_.Ctx().Done()) return std::nullopt;
      if (weight_.Bytes() - start >= kStepBytes) {
        stream_.Yield([self = shared_from_this()] { return self->Step(); });
        return std::nullopt;
      }
      // Held weakly: the stream owns the step, and through it this follow
      // and the log's subscription that keeps the wake-up.
      auto more = logs_->TakeOrPark(entries_, [weak = stream_.weak_from_this()] {
        if (auto stream = weak.lock()) stream->Wake();
      });
      if (!more) {
        if (Is(more.error(), kErrEof)) return std::nullopt;
        return rpc::RuntimeRules()(more.error());
      }
      if (!*more) {
        stream_.Park([self = shared_from_this()] { return self->Step(); });
        return std::nullopt;
      }
      if (!SendEntries(stream_, entries_, lines_, weight_)) return std::nullopt;
    }
  }

 private:
  // First: destroyed last, it gives memory back once the rest is freed.
  StreamWeight weight_;
  const std::unique_ptr<runtime::LogStream> logs_;
  rpc::AgentStream& stream_;
  // Reused from step to step.
  std::vector<runtime::LogEntry> entries_;
  std::vector<protocol::LogLine> lines_;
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

  if (stream.CanPark() && (*logs)->CanPark()) {
    auto follow = std::make_shared<ParkedFollow>(std::move(*logs), stream);
    if (auto err = follow->Step()) return Fail(rpc::WireError(*err));
    return Ok();
  }

  StreamWeight weight;
  LogStreamCloser closer(**logs);
  std::vector<runtime::LogEntry> entries;
  std::vector<protocol::LogLine> lines;
  for (;;) {
    auto got = (*logs)->NextBatch(ctx, entries);
    // What came before a failure still goes out.
    if (!entries.empty() && !SendEntries(stream, entries, lines, weight)) return Ok();
    if (!got) {
      if (Is(got.error(), kErrEof)) return Ok();
      // Once the stream is over, the provider's error is only the echo of
      // our own cancellation and not worth reporting.
      if (ctx.Done()) return Ok();
      return Fail(got.error());
    }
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
