// The "terminal.open" stream: output to the control plane as data frames,
// keystrokes back as data frames, window sizes as ctrl frames.
//
// Without a session identifier the terminal lives exactly as long as its
// stream. With one, the terminal becomes a named session (session.h) that
// the stream only attaches to: a later "terminal.open" with the same
// identifier, on this connection or after a reconnect, attaches again and
// first receives the output it missed.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/rpc.h"
#include "runtime/interfaces.h"
#include "runtime/registry.h"
#include "terminal/session.h"

namespace halvo::terminal {

// Registers "terminal.open" over these sessions and runtimes.
void registerTerminalMethods(rpc::RpcRegistry& methods, std::shared_ptr<terminalSessions> sessions,
                             std::shared_ptr<runtime::Registry> registry);

// A plain terminal's stream: sends the output, applies the inbound frames,
// and ends when the stream does (no error), when the output ends (no error
// at its end, else the read or send error) or when a keystroke cannot be
// written (that error). Closes the terminal before it returns.
Result<void> pipeTerminal(const Context& ctx, std::unique_ptr<runtime::Terminal> terminal, rpc::AgentStream& stream);

// A session's stream, once attached as `attached`: applies the inbound
// frames until the stream ends (no error) or a keystroke cannot be written
// (that error). Detaches and releases `attached` before it returns.
Result<void> pipeSession(const Context& ctx, terminalSession& session, const std::shared_ptr<AttachedStream>& attached,
                         rpc::AgentStream& stream);

}  // namespace halvo::terminal
