// A daemon's console: its output as a byte stream made of the lines that
// reach its log buffer from now on (each followed by a line feed), and its
// standard input.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/context.h"
#include "providers/daemon/log_ring.h"
#include "providers/daemon/supervisor.h"
#include "runtime/interfaces.h"

namespace halvo::daemon {

// One reader and one writer may work at once; Close may come from any
// thread and makes a waiting Read return kErrEof.
class DaemonConsole : public runtime::Console {
 public:
  // Subscribes to p's buffer; the console ends when ctx ends or on Close.
  DaemonConsole(std::shared_ptr<Supervisor> p, const Context& ctx);
  ~DaemonConsole() override;

  // Waits for the next line when nothing is pending, then copies as much of
  // the pending bytes as fit. kErrEof once the console is closed.
  Result<std::size_t> Read(std::span<char> buf) override;
  // Writes data to the daemon's standard input; all of it or an error.
  Result<std::size_t> Write(std::string_view data) override;
  Result<void> Close() override;

 private:
  const std::shared_ptr<Supervisor> proc_;
  const LogRing::Subscription sub_;
  // Ends with the caller's context or on Close; every wait of the console
  // is under it.
  const std::pair<Context, CancelFunc> closing_;
  std::atomic<bool> closed_{false};
  std::string pending_;  // reader only
  std::size_t pending_off_ = 0;
};

}  // namespace halvo::daemon
