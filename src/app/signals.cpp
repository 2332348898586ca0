#include "app/signals.h"

#include "core/task.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halvo::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<std::unique_ptr<SignalCancel>> SignalCancel::Start(CancelFunc cancel) {
  // A reader that went away (a child's pipe, a closed socket) must be a
  // write error (EPIPE) for the writer, not the end of the agent. Children
  // get the default action back when they are started.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return Fail(Error::FromErrno("ignore SIGPIPE", errno));
  const sigset_t set = TerminationSignals();
  sigset_t old;
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) {
    return Fail(Error::FromErrno("block signals", rc));
  }
  // A signalfd rather than a handler: the signal is read as data by an
  // ordinary thread, which may then do anything, cancelling included.
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Fail(Error::FromErrno("signalfd", err));
  }
  int efd = eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    const int err = errno;
    close(sfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Fail(Error::FromErrno("eventfd", err));
  }
  std::unique_ptr<SignalCancel> sc(new SignalCancel(old, sfd, efd, std::move(cancel)));
  sc->waiter_ = std::thread([raw = sc.get()] {
    NameThread("signals");
    raw->Wait();
  });
  return sc;
}

SignalCancel::SignalCancel(sigset_t old_mask, int signal_fd, int stop_fd, CancelFunc cancel)
    : old_mask_(old_mask), signal_fd_(signal_fd), stop_fd_(stop_fd), cancel_(std::move(cancel)) {}

SignalCancel::~SignalCancel() {
  const std::uint64_t one = 1;
  while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  waiter_.join();
  // Signals that arrived after the waiter stopped are still pending; take
  // them here, or unblocking would deliver them with their default action.
  const sigset_t set = TerminationSignals();
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  close(signal_fd_);
  close(stop_fd_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalCancel::Wait() {
  bool cancelled = false;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == sizeof info && !cancelled) {
        cancelled = true;
        cancel_();
      }
    }
  }
}

}  // namespace halvo::app
