/*
 * Drives TaskGroup with real concurrent tasks: when Go admits or refuses work, how cancellation
 * reaches running tasks, and when Wait and the destructor return. Latches replace guesses about
 * timing: a task counts one down once it runs, then blocks on another until the test opens it.
 * Tasks capture locals of the test by reference, so they must have returned before those locals
 * go. Wait yields true once no task is left and false when its own context ends first.
 */
#include "core/task_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>

#include "support/matchers.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(TaskGroup, BoundRefusesTasksUntilOneReturns) {
  TaskGroup group(Context::Background(), 2);
  std::latch release(1);
  std::latch started(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(group.Go([&](const Context&) {
      started.count_down();
      release.wait();
    }),
                IsOk());
  }
  // Past this point both tasks are blocked on release, so neither can give its slot back before
  // the third Go.
  started.wait();

  bool ran = false;
  auto refused = group.Go([&](const Context&) { ran = true; });
  EXPECT_THAT(refused, IsError("too many tasks in flight (limit 2)"));
  EXPECT_THAT(refused, ErrorIs(kErrTooManyTasks));
  EXPECT_EQ(group.Running(), 2u);

  release.count_down();
  ASSERT_TRUE(group.Wait(Context::Background()));
  // Read only after Wait, so a task accepted by mistake would already have set it.
  EXPECT_FALSE(ran);
  EXPECT_THAT(group.Go([](const Context&) {}), IsOk());
}

TEST(TaskGroup, SharedLimitCountsTasksOfEveryGroupUntilTheyReturn) {
  auto limit = std::make_shared<TaskLimit>(2);
  std::latch release(1);
  std::latch started(2);
  {
    // A group whose owner gave up on tasks that ignore cancellation: they
    // still hold their share of the limit.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    TaskGroup first(Context::Background(), limit);
    for (int i = 0; i < 2; ++i) {
      ASSERT_THAT(first.Go([&](const Context&) {
        started.count_down();
        release.wait();
      }),
                  IsOk());
    }
    started.wait();
    first.Cancel();
    // The tasks still block on release, so this is false however much of the 20 ms has already
    // passed.
    EXPECT_FALSE(first.Wait(ctx));

    TaskGroup second(Context::Background(), limit);
    // This group has started nothing itself; both slots are held by tasks of the first group.
    EXPECT_THAT(second.Go([](const Context&) {}), IsError("too many tasks in flight (limit 2)"));
    EXPECT_EQ(limit->Running(), 2u);

    release.count_down();
    ASSERT_TRUE(first.Wait(Context::Background()));
    EXPECT_EQ(limit->Running(), 0u);
    EXPECT_THAT(second.Go([](const Context&) {}), IsOk());
    EXPECT_TRUE(second.Wait(Context::Background()));
  }
  EXPECT_EQ(limit->Running(), 0u);
}

TEST(TaskGroup, CancelReachesRunningTasksAndRefusesNewOnes) {
  for (bool via_parent : {false, true}) {
    SCOPED_TRACE(via_parent ? "parent cancelled" : "group cancelled");
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    TaskGroup group(parent);
    std::atomic<int> saw_cancel = 0;
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_THAT(group.Go([&](const Context& ctx) {
        started.count_down();
        // An hour is far beyond the 10 s bound below, so that Wait succeeds only if cancellation
        // cuts the sleep short.
        ctx.SleepFor(1h);
        if (ctx.Err() && IsCanceled(*ctx.Err())) ++saw_cancel;
      }),
                  IsOk());
    }
    started.wait();
    if (via_parent) {
      cancel_parent();
    } else {
      group.Cancel();
    }
    auto [bounded, stop] = WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(group.Wait(bounded));
    EXPECT_EQ(saw_cancel, 3);

    bool ran = false;
    EXPECT_THAT(group.Go([&](const Context&) { ran = true; }), ErrorIs(kErrCanceled));
    EXPECT_TRUE(group.Wait(Context::Background()));
    EXPECT_FALSE(ran);
  }
}

TEST(TaskGroup, WaitGivesUpWhenItsContextEndsWhileATaskIsStuck) {
  TaskGroup group(Context::Background());
  std::latch release(1);
  ASSERT_THAT(group.Go([&](const Context&) { release.wait(); }), IsOk());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  const auto start = Clock::now();
  EXPECT_FALSE(group.Wait(ctx));
  // Giving up should take about 50 ms; the wide margin allows for a loaded machine.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(group.Running(), 1u);

  release.count_down();
  // The latch is declared after the group and so is destroyed before it. The task must be finished
  // with the latch by then, which this Wait ensures.
  EXPECT_TRUE(group.Wait(Context::Background()));
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, TasksStartedFromTasksAreWaitedFor) {
  // Each task starts two children until depth 5: 63 tasks, all counted
  // before their parent returns, so Wait cannot return early.
  TaskGroup group(Context::Background());
  std::atomic<int> finished = 0;
  std::function<void(int)> spawn = [&](int depth) {
    ASSERT_THAT(group.Go([&, depth](const Context&) {
      if (depth < 5) {
        spawn(depth + 1);
        spawn(depth + 1);
      }
      ++finished;
    }),
                IsOk());
  };
  spawn(0);
  ASSERT_TRUE(group.Wait(Context::Background()));
  // Depths 0 to 5 hold 1 + 2 + 4 + 8 + 16 + 32 tasks.
  EXPECT_EQ(finished, 63);
}

TEST(TaskGroup, AnEscapingExceptionCountsAsReturned) {
  // With a limit of 1, a slot still held by the throwing task would make the second Go fail.
  TaskGroup group(Context::Background(), 1);
  ASSERT_THAT(group.Go([](const Context&) { throw std::runtime_error("task blew up"); }), IsOk());
  ASSERT_TRUE(group.Wait(Context::Background()));
  EXPECT_THAT(group.Go([](const Context&) {}), IsOk());
}

TEST(TaskGroup, DestructorCancelsAndWaitsForTasks) {
  // The task writes into memory owned by the test after seeing its context
  // end; the destructor must not return before that write.
  auto owned = std::make_unique<std::atomic<bool>>(false);
  std::latch started(1);
  {
    TaskGroup group(Context::Background());
    ASSERT_THAT(group.Go([&, flag = owned.get()](const Context& ctx) {
      started.count_down();
      ctx.SleepFor(1h);
      // Widens the gap between cancellation and the write, so a destructor that only cancels would
      // be caught.
      std::this_thread::sleep_for(20ms);
      flag->store(true);
    }),
                IsOk());
    started.wait();
  }
  EXPECT_TRUE(owned->load());
}

TEST(TaskGroup, DestroyedByItsOwnTaskDoesNotWaitForItself) {
  // The task shares ownership of the holder, so the holder outlives the group that the task
  // destroys through it.
  auto group = std::make_shared<std::unique_ptr<TaskGroup>>(std::make_unique<TaskGroup>(Context::Background()));
  std::latch destroyed(1);
  ASSERT_THAT((*group)->Go([group, &destroyed](const Context&) {
    // The destructor runs on the task's own thread here. If it waited for this task too, the count
    // below would never happen.
    group->reset();
    destroyed.count_down();
  }),
              IsOk());
  destroyed.wait();
}

}  // namespace
}  // namespace halvo
