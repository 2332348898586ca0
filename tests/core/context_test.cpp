#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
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
  EXPECT_TRUE(IsCanceled(*grandchild.Err()));

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(IsDeadlineExceeded(*child.Err()));
}

TEST(Context, DeadlineTellsItselfApartFromCancel) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.SleepFor(5s));  // woken by the deadline, long before 5 s
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  EXPECT_TRUE(IsDeadlineExceeded(*child.Err()));
  EXPECT_FALSE(IsCanceled(*child.Err()));
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cp] = WithTimeout(Context::Background(), 1h);
  auto [shorter, cs] = WithTimeout(parent, 1s);
  auto [longer, cl] = WithTimeout(parent, 2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
}

TEST(Context, ManyDeadlinesShareOneTimer) {
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (int i = 0; i < 200; ++i) ctxs.push_back(WithTimeout(Context::Background(), 10ms + i * 50us));
  for (auto& [ctx, cancel] : ctxs) {
    ctx.SleepFor(5s);
    EXPECT_TRUE(ctx.Done());
  }
}

struct Confinement {
  std::string root;
};

TEST(Context, ValuesAreInheritedAndShareCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  auto with = WithValue(base, Confinement{"/srv"});
  auto [child, cc] = WithCancel(with);
  ASSERT_NE(child.Value<Confinement>(), nullptr);
  EXPECT_EQ(child.Value<Confinement>()->root, "/srv");
  EXPECT_EQ(base.Value<Confinement>(), nullptr);

  auto shadow = WithValue(child, Confinement{"/other"});
  EXPECT_EQ(shadow.Value<Confinement>()->root, "/other");

  cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_TRUE(shadow.Done());
  EXPECT_TRUE(IsCanceled(*shadow.Err()));
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace halvo
