// A terminal whose output the agent's poller can wait for.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"

namespace halvo::terminal {

// A terminal whose output can be waited for together with others': a
// descriptor that turns readable when output (or the terminal's end) is
// there, and a read that never waits. A terminal that is not one gets a
// reading task of its own in a session.
class PollableOutput {
 public:
  virtual ~PollableOutput() = default;
  // The descriptor to wait on; it stays open until the terminal is closed.
  // -1 once it is.
  virtual int OutputFd() = 0;
  // Up to buf.size() bytes of output, 0 when none is there yet; fails as
  // the terminal's Read does.
  virtual Result<std::size_t> ReadNow(std::span<char> buf) = 0;
};

}  // namespace halvo::terminal
