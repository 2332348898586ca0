// Waiting for the output of many terminals with one thread.
//
// A named session spends nearly all of its life idle, its shell waiting for
// a keystroke that may come days later. One thread waiting on every
// session's terminal at once keeps that cheap: an idle session costs no
// thread of its own, only an entry in one epoll set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "core/error.h"
#include "core/task_group.h"
#include "platform/fd.h"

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

// One epoll thread for many descriptors. Every watch is one-shot: once its
// callback has run, a descriptor is not watched again until Rearm, so that
// a callback can hand slow work (a send to a slow connection) to a task of
// its own and rearm when that is done, never holding up the others.
//
// Thread-safe. The thread starts with the first Watch, as a task of the
// group given to Open, and ends with that group's context; the poller must
// outlive the group's tasks.
class OutputPoller {
 public:
  // Called on the poller's thread with a scratch buffer that is valid only
  // during the call.
  using OnReady = std::function<void(std::span<char> scratch)>;
  using Token = std::uint64_t;

  // Fails with the system error of creating the epoll instance.
  static Result<std::unique_ptr<OutputPoller>> Open(TaskGroup& tasks, std::size_t scratch_size);

  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

  // Calls on_ready once fd is readable or hung up. fd must stay open until
  // Unwatch. Fails with the system error, or when the thread cannot start.
  Result<Token> Watch(int fd, OnReady on_ready);
  // Watches fd again after its callback ran.
  Result<void> Rearm(Token token, int fd);
  // Stops watching fd; its callback is not called after this returns unless
  // the poller's thread had already taken its event (callbacks must cope
  // with a terminal that was closed meanwhile).
  void Unwatch(Token token, int fd);

 private:
  OutputPoller(TaskGroup& tasks, Fd epoll, Fd wake, std::size_t scratch_size);
  void Loop(const Context& ctx);

  TaskGroup& tasks_;
  const Fd epoll_;
  // Wakes the thread when the group's context ends.
  const Fd wake_;
  const std::size_t scratch_size_;

  std::mutex mu_;
  bool started_ = false;                                       // guarded by mu_
  Token next_ = 1;                                             // guarded by mu_
  std::map<Token, std::shared_ptr<const OnReady>> callbacks_;  // guarded by mu_
};

}  // namespace halvo::terminal
