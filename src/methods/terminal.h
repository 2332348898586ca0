// The "terminal.open" stream: output to the control plane as data frames,
// keystrokes back as data frames, window sizes as ctrl frames ("resize";
// any other ctrl frame, JSON or not, is ignored).
//
// Without a session identifier the terminal lives exactly as long as its
// stream: the stream ends cleanly when the shell exits, and closing the
// stream closes the terminal (killing the shell). With one, the terminal
// becomes a named session (terminal/sessions.h) that the stream only
// attaches to as its viewer: a later "terminal.open" with the same
// identifier, on this connection or after a reconnect, attaches again and
// first receives the output it missed in one data frame. The session's end
// ends the attached stream, with the output's error if it failed.
//
// Errors before the terminal runs (params, target, provider, runtime) close
// the stream with the runtime model's wire codes. Safe for any number of
// streams at once.
#pragma once

#include <memory>

#include "rpc/rpc.h"
#include "runtime/registry.h"
#include "terminal/sessions.h"

namespace halvo::methods {

// Registers "terminal.open" over these sessions and runtimes.
void RegisterTerminalMethods(rpc::RpcRegistry& rpc, std::shared_ptr<terminal::Sessions> sessions,
                             std::shared_ptr<runtime::Registry> registry);

}  // namespace halvo::methods
