// A task group: the tasks that one subsystem owns (a session, a supervisor,
// a terminal session, a transfer), started under one context that the owner
// can cancel, with an optional bound on how many run at once, and a way to
// wait until all of them have returned.
//
// The bound is a TaskLimit, which several groups may share: a task counts
// against it until it returns, also after its group has stopped waiting for
// it or is gone. So the sessions of one agent, which share one limit, cannot
// pile up threads by leaving stuck tasks behind one after the other.
//
// The owner keeps its own state alive for as long as its tasks may touch
// it by destroying the group first (or calling Cancel and Wait): no task of
// the group is still running when the destructor returns.
//
// All operations are thread-safe, and tasks may start further tasks in
// their own group.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/error.h"

namespace halvo {

// Wrapped by the error of Go when the group's bound is reached.
inline const Error kErrTooManyTasks{"too many tasks in flight"};

// How many tasks may be in flight at once across the groups that share it.
// Thread-safe.
class TaskLimit {
 public:
  explicit TaskLimit(std::size_t max) : max_(max) {}
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  std::size_t Max() const { return max_; }
  // Tasks counted against the limit now, from every group that shares it.
  std::size_t Running() const { return running_.load(); }

  // Counts one more task if that stays within the limit.
  bool TryTake();
  // One task has returned.
  void Give();

 private:
  const std::size_t max_;
  std::atomic<std::size_t> running_{0};
};

class TaskGroup {
 public:
  // No bound on tasks in flight.
  static constexpr std::size_t kUnbounded = 0;

  // The group's context is a child of `parent`: it ends when parent ends or
  // on Cancel(). At most `max_in_flight` tasks run at once (kUnbounded: no
  // limit).
  explicit TaskGroup(const Context& parent, std::size_t max_in_flight = kUnbounded);
  // Bounded by `limit`, which other groups may share (null: no bound).
  TaskGroup(const Context& parent, std::shared_ptr<TaskLimit> limit);

  // Cancels the group's context and waits, without a time limit, until
  // every task has returned, so tasks never outlive what they reference.
  // Destroyed from one of its own tasks, it waits for all the others (the
  // calling task is the owner's last user by then).
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a task of its own with the group's context and returns at
  // once. Fails, and fn never runs, when the group's context has ended (with
  // that context's error), when the limit is reached, counting the tasks of
  // every group that shares it ("too many tasks in flight (limit N)",
  // wrapping kErrTooManyTasks) or when no thread
  // can be started ("start task: <reason>"). An exception escaping fn is
  // reported on standard error like any task's, and the task counts as
  // returned.
  Result<void> Go(std::function<void(const Context&)> fn);

  // Ends the group's context; running tasks see it through their context.
  // Later calls to Go fail. Idempotent.
  void Cancel();

  // Waits until every task has returned (true) or ctx ends first (false).
  // Called from one of the group's own tasks, it waits for all the others.
  bool Wait(const Context& ctx);

  // Tasks started and not yet returned.
  std::size_t Running() const;

  // The context the group's tasks run under.
  const Context& Ctx() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvo
