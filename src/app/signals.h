// Turning SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace halvo::app {

// While it exists, the first SIGINT or SIGTERM runs `cancel`, and every
// later one is absorbed, so a second signal during shutdown cannot kill
// the process halfway.
//
// Start blocks both signals in the calling thread and a helper thread
// waits for them. Threads inherit the mask of the thread that creates
// them, so Start must run before the process starts any other thread;
// otherwise a thread with the signals unblocked would take the default
// action (termination) instead.
//
// Destroy it on the thread that started it: it stops the helper thread,
// absorbs signals still pending and restores that thread's previous mask.
class SignalCancel {
 public:
  // Fails with the system error if the signals cannot be captured; then
  // nothing has changed.
  static Result<std::unique_ptr<SignalCancel>> Start(CancelFunc cancel);
  ~SignalCancel();

  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  SignalCancel(sigset_t old_mask, int signal_fd, int stop_fd, CancelFunc cancel);
  void Wait();

  const sigset_t old_mask_;
  const int signal_fd_;  // signalfd for SIGINT and SIGTERM
  const int stop_fd_;    // eventfd: written once to end wait()
  const CancelFunc cancel_;
  std::thread waiter_;
};

}  // namespace halvo::app
