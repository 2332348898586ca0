// Waiting for the output of many descriptors with one thread.
//
// Most of what the agent reads from outside is idle nearly all the time: a
// named terminal session's shell waits days for a keystroke, a followed
// container log or journal may print a line an hour. One thread waiting on
// all of them at once keeps that cheap: an idle source costs no thread of
// its own, only an entry in one epoll set.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/error.h"
#include "core/task_group.h"
#include "platform/fd.h"

namespace halvo {

// One epoll thread for many descriptors. Every watch is one-shot: once its
// callback has run, a descriptor is not watched again until Rearm, so that
// a callback can hand slow work (a send to a slow connection) to a task of
// its own and rearm when that is done, never holding up the others.
// Callbacks run on the poller's thread and must not wait for long.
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

  // The scratch buffer of the agent's poller.
  static constexpr std::size_t kSharedScratch = 16 * 1024;

  // Fails with the system error of creating the epoll instance.
  static Result<std::unique_ptr<OutputPoller>> Open(TaskGroup& tasks, std::size_t scratch_size);
  // The agent's one poller, made at the first call and kept for the life of
  // the process (its thread too, idle in epoll_wait when nothing is
  // watched). Fails, at every call, when it could not be made.
  static Result<OutputPoller*> Shared();

  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

  // Calls on_ready once fd is readable or hung up. fd must stay open until
  // Unwatch. Fails with the system error, or when the thread cannot start.
  Result<Token> Watch(int fd, OnReady on_ready);
  // Watches fd again after its callback ran.
  Result<void> Rearm(Token token, int fd);
  // Stops watching fd; its callback is not called after this returns unless
  // the poller's thread had already taken its event (callbacks must cope
  // with a source that was closed meanwhile, and an owner that must know
  // none runs any more calls Settle).
  void Unwatch(Token token, int fd);
  // Returns once no callback taken before this call is still running: after
  // Unwatch, the callback will not run again. Returns at once on the
  // poller's own thread.
  void Settle();

 private:
  OutputPoller(TaskGroup& tasks, Fd epoll, Fd wake, std::size_t scratch_size);
  void Loop(const Context& ctx);

  TaskGroup& tasks_;
  const Fd epoll_;
  // Wakes the thread when the group's context ends.
  const Fd wake_;
  const std::size_t scratch_size_;

  std::mutex mu_;
  std::condition_variable settled_;
  bool started_ = false;                                       // guarded by mu_
  Token next_ = 1;                                             // guarded by mu_
  std::map<Token, std::shared_ptr<const OnReady>> callbacks_;  // guarded by mu_
  std::thread::id thread_;                                     // guarded by mu_
  // Rounds of callbacks; odd while one runs.
  std::uint64_t rounds_ = 0;  // guarded by mu_
};

// A descriptor waited for on a poller to wake one parked reader: each Arm
// calls wake once, from the poller's thread, when the descriptor turns
// readable (or hangs up). Stop ends it for good, before the owner closes
// the descriptor.
//
// Thread-safe: Arm from the reader, Stop from anywhere.
class ReadinessWatch {
 public:
  explicit ReadinessWatch(OutputPoller& poller) : poller_(poller), state_(std::make_shared<State>()) {}
  ~ReadinessWatch() { Stop(); }
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Arranges one call of wake once fd is readable. After Stop, or for a
  // descriptor already closed (-1), wake is called at once, so that the
  // reader looks again and meets the end. Fails with the poller's error.
  Result<void> Arm(int fd, std::function<void()> wake);
  // Stops watching; a wake-up already under way may still come. Idempotent.
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::function<void()> wake;  // guarded by mu; taken by the call
  };

  OutputPoller& poller_;
  const std::shared_ptr<State> state_;
  std::mutex mu_;
  bool watching_ = false;        // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
  int fd_ = -1;                  // guarded by mu_
  OutputPoller::Token token_{};  // guarded by mu_
};

}  // namespace halvo
