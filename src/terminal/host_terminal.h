// The host shell: an interactive shell on a pseudo-terminal, as the agent's
// own user in the agent's working directory, handed on as a
// runtime::Terminal like a container's terminal.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "platform/fd.h"
#include "runtime/interfaces.h"

namespace halvo::terminal {

// Starts the shell ResolveShell() picks, with ShellArgs() and ShellEnv() of
// the agent's environment, on a pseudo-terminal of cols x rows. Fails with
// "agent: start pty: <cause>"; nothing is left running then.
//
// The terminal does not depend on the context of the request that opened
// it: a terminal session keeps it long after. Once the shell and everything
// else holding the terminal have exited, Read fails with the system's
// input/output error ("read: Input/output error", errno EIO), which is how
// the terminal reports its end to the stream that shows it. Close hangs
// the terminal up, kills the shell with SIGKILL and reaps it, makes a
// blocked Read or Write return, and always succeeds; destruction closes.
Result<std::unique_ptr<runtime::Terminal>> OpenHostTerminal(std::uint16_t cols, std::uint16_t rows);

// A host terminal whose shell an earlier agent (or this process's earlier
// image) started, taken back through its master: the shell is found as the
// terminal's session leader. Behaves as OpenHostTerminal's; Close kills the
// shell, and reaps it when it is this process's child. Fails with
// "agent: adopt pty: <cause>" when no shell runs on it any more.
Result<std::unique_ptr<runtime::Terminal>> AdoptHostTerminal(Fd master);

// A terminal that can be let go of without ending it: its program keeps
// running on the terminal, which something else (the descriptor store)
// keeps open, for a later agent to take back.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Drops this process's hold on the terminal and its program; afterwards
  // it behaves as closed here.
  virtual void Abandon() = 0;
};

}  // namespace halvo::terminal
