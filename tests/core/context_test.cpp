/*
 * Exercises the context tree: ending a context ends its descendants, a deadline is bounded by the
 * parent's, and values are looked up through the ancestors. Contexts that can be ended come paired
 * with a cancel function, and SleepFor returns false when the context ends before the sleep does.
 * Deadlines are served by a timer shared across the process, so tests that count its entries
 * compare with a baseline taken at their start.
 */
#include "core/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/matchers.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_THAT(grandchild.Err(), ErrorIs(kErrCanceled));

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  // A negative timeout puts the deadline in the past, so the parent has ended before the child is
  // made. The child must then take over the parent's error, not report a cancel.
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_THAT(child.Err(), ErrorIs(kErrDeadlineExceeded));
}

TEST(Context, DeadlineTellsItselfApartFromCancel) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.SleepFor(5s));  // woken by the deadline, long before 5 s
  EXPECT_THAT(ctx.Err(), ErrorIs(kErrDeadlineExceeded));
  // The child has no deadline of its own; it reports the reason its parent ended.
  EXPECT_THAT(child.Err(), ErrorIs(kErrDeadlineExceeded));
  EXPECT_THAT(child.Err(), ::testing::Not(ErrorIs(kErrCanceled)));
  cancel();  // after the deadline the error stays
  EXPECT_THAT(ctx.Err(), ErrorIs(kErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cp] = WithTimeout(Context::Background(), 1h);
  auto [shorter, cs] = WithTimeout(parent, 1s);
  auto [longer, cl] = WithTimeout(parent, 2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // The 2 h request is cut to the parent's 1 h. Exact equality holds only if the parent's time
  // point is taken over, not worked out again from the current time.
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
}

TEST(Context, ManyDeadlinesShareOneTimer) {
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // The deadlines lie 50 us apart, from 10 ms to 19.95 ms (10 ms + 199 * 50 us), so the timer has
  // to serve a dense run of them.
  for (int i = 0; i < 200; ++i) ctxs.push_back(WithTimeout(Context::Background(), 10ms + i * 50us));
  for (auto& [ctx, cancel] : ctxs) {
    ctx.SleepFor(5s);
    EXPECT_TRUE(ctx.Done());
  }
}

// A context that ends before its deadline leaves nothing behind in the
// shared timer, however far away the deadline was.
TEST(Context, EndingEarlyFreesTheDeadlineEntry) {
  const auto before = PendingDeadlines();
  {
    // The vector keeps the contexts alive past the cancels, so the count falls because of the
    // cancels and not because of destruction.
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (int i = 0; i < 1000; ++i) ctxs.push_back(WithTimeout(Context::Background(), 1h));
    EXPECT_EQ(PendingDeadlines(), before + 1000);
    for (auto& [ctx, cancel] : ctxs) cancel();
    EXPECT_EQ(PendingDeadlines(), before);
  }
  {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 100; ++i) children.push_back(WithTimeout(parent, 1h));
    EXPECT_EQ(PendingDeadlines(), before + 100);
    // One cancel at the parent has to clear the entries of all 100 children, whose own cancel
    // functions are never called.
    cancel_parent();
    EXPECT_EQ(PendingDeadlines(), before);
    EXPECT_THAT(children.back().first.Err(), ErrorIs(kErrCanceled));
  }
  {
    // Dropped without a cancel.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(PendingDeadlines(), before + 1);
  }
  EXPECT_EQ(PendingDeadlines(), before);
  // One whose deadline has passed is gone too.
  auto [fired, cancel] = WithTimeout(Context::Background(), 1ms);
  // The context is still in scope at the next check, so its entry must have been removed by the
  // deadline passing.
  EXPECT_FALSE(fired.SleepFor(5s));
  EXPECT_EQ(PendingDeadlines(), before);
}

// Ending a context from another thread while deadlines are being added and
// served leaves every entry accounted for.
TEST(Context, ConcurrentEndsLeaveNoEntries) {
  const auto before = PendingDeadlines();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        auto [parent, cancel_parent] = WithCancel(Context::Background());
        std::thread ender([cancel_parent = cancel_parent] { cancel_parent(); });
        // The parent's cancel may land before, during or after this call. With 1h only that cancel
        // can end the child; with 1us the deadline races it, so both ways of removing an entry
        // meet.
        auto [child, cancel_child] = WithTimeout(parent, i % 2 == 0 ? 1h : 1us);
        // Once the join returns, the cancel has run to its end, so the child must be done
        // whichever side won.
        ender.join();
        EXPECT_TRUE(child.Done());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(PendingDeadlines(), before);
}

// A value is found by its type, so this struct serves as both key and content.
struct Confinement {
  std::string root;
};

TEST(Context, ValuesAreInheritedAndShareCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  auto with = WithValue(base, Confinement{"/srv"});
  auto [child, cc] = WithCancel(with);
  ASSERT_NE(child.Value<Confinement>(), nullptr);
  EXPECT_EQ(child.Value<Confinement>()->root, "/srv");
  // Values pass down the tree only; adding one leaves the context it was built on unchanged.
  EXPECT_EQ(base.Value<Confinement>(), nullptr);

  auto shadow = WithValue(child, Confinement{"/other"});
  // The nearest value of a type wins over one further up.
  EXPECT_EQ(shadow.Value<Confinement>()->root, "/other");

  cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_TRUE(shadow.Done());
  EXPECT_THAT(shadow.Err(), ErrorIs(kErrCanceled));
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  // The cancel comes after about 10 ms. The bound is loose for slow machines, yet well below the
  // 10 s sleep, so passing it means the sleeper was woken.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace halvo
