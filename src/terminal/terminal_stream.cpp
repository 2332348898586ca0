#include "terminal/terminal_stream.h"

#include <vector>

#include "core/queue.h"
#include "core/task_group.h"
#include "protocol/terminal_records.h"
#include "terminal/host_terminal.h"
#include "terminal/runtime_terminal.h"

namespace halvo::terminal {
namespace {

// Applies one inbound frame. Keystrokes go to the terminal as they are; a
// ctrl frame that is not a resize, or not JSON at all, is ignored, as are
// resize failures (a terminal that ended says so at the next read) and
// frames of any other operation. Fails only when a keystroke cannot be
// written.
template <class Write, class Resize>
Result<void> applyFrame(const protocol::Envelope& frame, Write&& write, Resize&& resize) {
  if (frame.op == protocol::kOpData) {
    if (frame.data.data.empty()) return Ok();
    if (auto r = write(std::string_view(frame.data.data)); !r) return Fail(r.error());
  } else if (frame.op == protocol::kOpCtrl) {
    auto ctrl = protocol::Decode<protocol::TerminalCtrl>(frame.payload);
    if (ctrl && ctrl->resize) (void)resize(ctrl->resize->cols, ctrl->resize->rows);
  }
  return Ok();
}

std::optional<protocol::Error> wireError(const Result<void>& r) {
  if (r) return std::nullopt;
  return rpc::perr(r.error());
}

// Sends the replay, sizes the terminal and runs the stream loop.
std::optional<protocol::Error> serveAttached(const Context& ctx, terminalSession& session,
                                             const std::shared_ptr<AttachedStream>& attached,
                                             rpc::AgentStream& stream, const std::string& replay,
                                             std::optional<protocol::TerminalResize> size) {
  if (!replay.empty()) {
    if (auto r = attached->Send(replay); !r) {
      session.detach(attached);
      attached->Release();
      return rpc::perr(r.error());
    }
  }
  if (size) (void)session.resize(size->cols, size->rows);
  return wireError(pipeSession(ctx, session, attached, stream));
}

std::optional<protocol::Error> openTerminal(const Context& ctx, const json::RawJson& raw, rpc::AgentStream& stream,
                                            terminalSessions& sessions, const runtime::Registry& registry) {
  auto params = rpc::decodeParams<protocol::TerminalParams>(raw);
  if (!params) return params.error();
  const protocol::TerminalResize size{params->cols, params->rows};

  // A live session is attached whatever else the params say.
  if (auto session = sessions.get(params->session_id)) {
    auto attached = std::make_shared<AttachedStream>(stream);
    if (auto replay = session->attach(attached)) {
      return serveAttached(ctx, *session, attached, stream, *replay, size);
    }
    // It ended meanwhile: open a new one under the same identifier.
  }

  if (params->target != "host" && params->target != "runtime") {
    return protocol::Error{std::string(protocol::kCodeInvalid), "target must be host or runtime"};
  }
  auto term = params->target == "host" ? openHostTerminal(size.cols, size.rows)
                                       : openRuntimeTerminal(ctx, registry, runtime::Type(params->type),
                                                             runtime::ID(params->id), size.cols, size.rows);
  if (!term) return rpc::perr(term.error());

  if (params->session_id.empty()) return wireError(pipeTerminal(ctx, std::move(*term), stream));

  auto session = sessions.add(params->session_id, std::move(*term));
  if (!session) return rpc::perr(session.error());
  auto attached = std::make_shared<AttachedStream>(stream);
  auto replay = (*session)->attach(attached);
  if (!replay) {
    return protocol::Error{std::string(protocol::kCodeInternal),
                           "agent: terminal session ended before it could attach"};
  }
  // What the terminal wrote before the attach comes as the replay; it has
  // the requested size already.
  return serveAttached(ctx, **session, attached, stream, *replay, std::nullopt);
}

}  // namespace

Result<void> pipeTerminal(const Context& ctx, std::unique_ptr<runtime::Terminal> terminal, rpc::AgentStream& stream) {
  auto [loop_ctx, stop_loop] = WithCancel(ctx);
  // The reader's last word; one place, so handing it over never waits.
  BoundedQueue<Error> ended(1);
  Result<void> result;
  {
    TaskGroup reader(ctx);
    auto started = reader.Go([&, stop_loop = stop_loop](const Context&) {
      std::vector<char> buf(kReadChunk);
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
      auto frame = stream.In.Pop(loop_ctx);
      if (!frame) {
        // The stream ended, or the reader did.
        if (auto err = ended.TryPop(); err && !Is(*err, ErrEOF) && !ctx.Done()) result = Fail(*err);
        break;
      }
      auto r = applyFrame(
          *frame, [&](std::string_view b) { return terminal->Write(b); },
          [&](std::uint16_t c, std::uint16_t r) { return terminal->Resize(c, r); });
      if (!r) {
        result = Fail(r.error());
        break;
      }
    }
    // Ends a reader still blocked in Read; the group then waits for it.
    (void)terminal->Close();
  }
  return result;
}

Result<void> pipeSession(const Context& ctx, terminalSession& session, const std::shared_ptr<AttachedStream>& attached,
                         rpc::AgentStream& stream) {
  Result<void> result;
  for (;;) {
    auto frame = stream.In.Pop(ctx);
    if (!frame) break;
    auto r = applyFrame(
        *frame, [&](std::string_view b) { return session.write(b); },
        [&](std::uint16_t c, std::uint16_t r) { return session.resize(c, r); });
    if (!r) {
      result = Fail(r.error());
      break;
    }
  }
  session.detach(attached);
  attached->Release();
  return result;
}

void registerTerminalMethods(rpc::RpcRegistry& methods, std::shared_ptr<terminalSessions> sessions,
                             std::shared_ptr<runtime::Registry> registry) {
  methods.stream("terminal.open", [sessions = std::move(sessions), registry = std::move(registry)](
                                      const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream) {
    return openTerminal(ctx, params, stream, *sessions, *registry);
  });
}

}  // namespace halvo::terminal
