#include "methods/terminal.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/eof.h"
#include "core/queue.h"
#include "core/quote.h"
#include "core/task_group.h"
#include "platform/fd.h"
#include "protocol/methods.h"
#include "protocol/terminal_records.h"
#include "rpc/handler.h"
#include "terminal/host_terminal.h"
#include "terminal/runtime_terminal.h"

namespace halvo::methods {
namespace {

constexpr std::string_view kTargetHost = "host";
constexpr std::string_view kTargetRuntime = "runtime";

// A terminal stream as a session's viewer.
//
// The session's output task sends to whichever viewer is attached, outside
// the session's lock, while the stream's handler may return at any moment
// and take the stream with it. The handler therefore calls Release before
// it returns, which turns later sends into failures and waits for a send in
// progress to finish.
class StreamViewer : public terminal::Viewer {
 public:
  explicit StreamViewer(rpc::AgentStream& stream) : stream_(&stream) {}
  StreamViewer(const StreamViewer&) = delete;
  StreamViewer& operator=(const StreamViewer&) = delete;

  // One data frame of live output. Waits until the replay has gone out, so
  // that output the session produced after the attach never overtakes the
  // output kept from before it. Fails with kErrClosed once released.
  Result<void> Send(std::string_view output) override {
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return replayed_ || stream_ == nullptr; });
    }
    return Deliver(output);
  }

  // The kept output, sent once before any live output (an empty replay
  // sends nothing but lets live output through).
  Result<void> SendReplay(std::string_view replay) {
    Result<void> r = Ok();
    if (!replay.empty()) r = Deliver(replay);
    {
      std::lock_guard lock(mu_);
      replayed_ = true;
    }
    done_.notify_all();
    return r;
  }

  // Ends the stream from outside its handler: its close frame carries why,
  // or no error. Does nothing once released.
  void End(const std::optional<Error>& why) override {
    std::lock_guard lock(mu_);
    if (stream_ == nullptr) return;
    if (why) {
      stream_->FailStream(rpc::Perr(*why));
    } else {
      stream_->Cancel();
    }
  }

  // Cancels the stream (ending a send that waits for room) and waits until
  // no send is in progress. Afterwards nothing touches the stream.
  // Idempotent.
  void Release() {
    std::unique_lock lock(mu_);
    if (stream_ == nullptr) return;
    stream_->Cancel();
    stream_ = nullptr;
    done_.notify_all();  // live output waiting for the replay gives up
    done_.wait(lock, [&] { return sending_ == 0; });
  }

 private:
  Result<void> Deliver(std::string_view output) {
    rpc::AgentStream* stream;
    {
      std::lock_guard lock(mu_);
      if (stream_ == nullptr) return Fail(kErrClosed);
      stream = stream_;
      ++sending_;
    }
    // Not under the lock: the send may wait for room in the connection's queue.
    auto r = stream->Send(output);
    {
      std::lock_guard lock(mu_);
      --sending_;
    }
    done_.notify_all();
    return r;
  }

  std::mutex mu_;
  std::condition_variable done_;
  rpc::AgentStream* stream_;  // guarded by mu_; null once released
  int sending_ = 0;           // guarded by mu_
  bool replayed_ = false;     // guarded by mu_
};

// Applies one inbound frame. Keystrokes go to the terminal as they are; a
// ctrl frame that is not a resize, or not JSON at all, is ignored, as are
// resize failures (a terminal that ended says so at the next read) and
// frames of any other operation. Fails only when a keystroke cannot be
// written.
template <class WriteFn, class ResizeFn>
Result<void> ApplyFrame(const protocol::Envelope& frame, WriteFn&& write_keys, ResizeFn&& resize) {
  if (frame.op == protocol::kOpData) {
    if (frame.data.data.empty()) return Ok();
    if (auto r = write_keys(std::string_view(frame.data.data)); !r) return Fail(r.error());
  } else if (frame.op == protocol::kOpCtrl) {
    auto ctrl = protocol::Decode<protocol::TerminalCtrl>(frame.payload);
    if (ctrl && ctrl->resize) (void)resize(ctrl->resize->cols, ctrl->resize->rows);
  }
  return Ok();
}

// A plain terminal's stream: sends the output, applies the inbound frames,
// and ends when the stream does (no error), when the output ends (no error
// at its end, else the read or send error) or when a keystroke cannot be
// written (that error). Closes the terminal before it returns.
Result<void> PipeTerminal(const Context& ctx, std::unique_ptr<runtime::Terminal> terminal, rpc::AgentStream& stream) {
  auto [loop_ctx, stop_loop] = WithCancel(ctx);
  // The reader's last word; one place, so handing it over never waits.
  BoundedQueue<Error> ended(1);
  Result<void> result;
  {
    TaskGroup reader(ctx);
    auto started = reader.Go([&, stop_loop = stop_loop](const Context&) {
      std::vector<char> buf(terminal::kReadChunk);
      for (;;) {
        auto n = terminal->Read(buf);
        if (!n) {
          ended.TryPush(n.error());
          break;
        }
        if (*n == 0) continue;
        if (auto r = stream.Send(std::string_view(buf.data(), *n)); !r) {
          ended.TryPush(r.error());
          break;
        }
      }
      stop_loop();
    });
    if (!started) {
      (void)terminal->Close();
      return Fail(started.error());
    }

    for (;;) {
      // Keystrokes are written under loop_ctx too: a program that does not
      // read its input blocks the write only until the stream or the
      // output ends.
      auto frame = stream.in.Pop(loop_ctx);
      Result<void> r = Ok();
      if (frame) {
        r = ApplyFrame(
            *frame, [&](std::string_view b) { return terminal->Write(loop_ctx, b); },
            [&](std::uint16_t c, std::uint16_t r) { return terminal->Resize(c, r); });
        if (r) continue;
      }
      if (!frame || loop_ctx.Done()) {
        // The stream ended, or the reader did.
        if (auto err = ended.TryPop(); err && !Is(*err, kErrEof) && !ctx.Done()) result = Fail(*err);
      } else {
        result = Fail(r.error());
      }
      break;
    }
    // Ends a reader still blocked in Read; the group then waits for it.
    (void)terminal->Close();
  }
  return result;
}

// A session's stream, once attached as viewer: applies the inbound frames
// until the stream ends (no error) or a keystroke cannot be written (that
// error). Detaches and releases viewer before it returns.
Result<void> PipeSession(const Context& ctx, terminal::Session& session, const std::shared_ptr<StreamViewer>& viewer,
                         rpc::AgentStream& stream) {
  Result<void> result;
  for (;;) {
    auto frame = stream.in.Pop(ctx);
    if (!frame) break;
    auto r = ApplyFrame(
        *frame, [&](std::string_view b) { return session.Write(ctx, b); },
        [&](std::uint16_t c, std::uint16_t r) { return session.Resize(c, r); });
    if (!r) {
      // A write the stream's end interrupted is no failure of the stream.
      if (!ctx.Done()) result = Fail(r.error());
      break;
    }
  }
  session.Detach(viewer);
  viewer->Release();
  return result;
}

// Sends the replay, sizes the terminal and runs the stream loop.
Result<void> ServeAttached(const Context& ctx, terminal::Session& session, const std::shared_ptr<StreamViewer>& viewer,
                           rpc::AgentStream& stream, const std::string& replay,
                           std::optional<protocol::TerminalResize> size) {
  if (auto r = viewer->SendReplay(replay); !r) {
    session.Detach(viewer);
    viewer->Release();
    return Fail(r.error());
  }
  if (size) (void)session.Resize(size->cols, size->rows);
  return PipeSession(ctx, session, viewer, stream);
}

Result<void> OpenTerminal(const Context& ctx, const protocol::TerminalParams& params, rpc::AgentStream& stream,
                          terminal::Sessions& sessions, const runtime::Registry& registry) {
  const protocol::TerminalResize size{params.cols, params.rows};

  // A live session is attached whatever else the params say.
  if (auto session = sessions.Get(params.session_id)) {
    auto viewer = std::make_shared<StreamViewer>(stream);
    if (auto replay = session->Attach(viewer)) return ServeAttached(ctx, *session, viewer, stream, *replay, size);
    // It ended meanwhile: open a new one under the same identifier.
  }

  if (params.target != kTargetHost && params.target != kTargetRuntime) {
    return Fail(rpc::WireError(protocol::kCodeInvalid, "target must be host or runtime"));
  }
  auto term = params.target == kTargetHost
                  ? terminal::OpenHostTerminal(size.cols, size.rows)
                  : terminal::OpenRuntimeTerminal(ctx, registry, runtime::Type(params.type), runtime::ID(params.id),
                                                  size.cols, size.rows);
  if (!term) return Fail(term.error());

  if (params.session_id.empty()) return PipeTerminal(ctx, std::move(*term), stream);

  auto session = sessions.Add(params.session_id, std::move(*term));
  if (!session) return Fail(session.error());
  (*session)->Describe(params.target == kTargetHost ? std::string(kTargetHost)
                                                    : "runtime " + params.type + "/" + params.id);
  auto viewer = std::make_shared<StreamViewer>(stream);
  auto replay = (*session)->Attach(viewer);
  if (!replay) {
    return Fail(rpc::WireError(protocol::kCodeInternal, "agent: terminal session ended before it could attach"));
  }
  // What the terminal wrote before the attach comes as the replay; it has
  // the requested size already.
  return ServeAttached(ctx, **session, viewer, stream, *replay, std::nullopt);
}

}  // namespace

void RegisterTerminalMethods(rpc::RpcRegistry& rpc, std::shared_ptr<terminal::Sessions> sessions,
                             std::shared_ptr<runtime::Registry> registry) {
  // Both answer from the table in memory.
  rpc.Call(std::string(protocol::kMethodTerminalSessions),
           rpc::Call<rpc::NoParams>(
               [sessions](const Context&, const rpc::NoParams&) -> Result<protocol::TerminalSessionsResult> {
                 protocol::TerminalSessionsResult out;
                 for (auto& s : sessions->List()) {
                   out.sessions.push_back(protocol::TerminalSessionInfo{.id = std::move(s.id),
                                                                        .target = std::move(s.target),
                                                                        .started = s.started,
                                                                        .attached = s.attached,
                                                                        .last_output = s.last_output});
                 }
                 return out;
               }),
           rpc::Runs::kInline);
  rpc.Call(std::string(protocol::kMethodTerminalClose),
           rpc::Call<protocol::TerminalCloseParams>(
               [sessions](const Context&, const protocol::TerminalCloseParams& p) -> Result<void> {
                 if (p.id.empty()) return Fail(rpc::WireError(protocol::kCodeInvalid, "id must not be empty"));
                 if (!sessions->Close(p.id)) {
                   return Fail(rpc::WireError(protocol::kCodeNotFound,
                                              fmt::format("terminal session {} not found", Quote(p.id))));
                 }
                 return Ok();
               }));
  rpc.Stream(std::string(protocol::kMethodTerminalOpen),
             rpc::Stream<protocol::TerminalParams>(
                 [sessions = std::move(sessions), registry = std::move(registry)](
                     const Context& ctx, const protocol::TerminalParams& params, rpc::AgentStream& stream) {
                   return OpenTerminal(ctx, params, stream, *sessions, *registry);
                 }));
}

}  // namespace halvo::methods
