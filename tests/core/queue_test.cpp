#include "core/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/matchers.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushRespectsCapacityAndKeepsValue) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  std::string c = "c";
  // A refused push must leave the caller's string intact, so that it can be tried again, as
  // happens below once there is room.
  EXPECT_FALSE(q.TryPush(c));
  EXPECT_EQ(c, "c");
  EXPECT_EQ(*q.TryPop(), "a");
  EXPECT_TRUE(q.TryPush(c));
  EXPECT_EQ(*q.Pop(Context::Background()), "b");
  EXPECT_EQ(*q.Pop(Context::Background()), "c");
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, BatchesLargerThanTheQueueGoThroughInOrder) {
  // PushAll fills the queue, waits for room and goes on; PopAll takes all
  // that waits. Nothing is lost or reordered across the refills.
  BoundedQueue<int> q(3);
  std::vector<int> sent(100);
  for (int i = 0; i < 100; ++i) sent[i] = i;
  // PopAll adds to this vector and does not replace its contents, which is why the loop can wait
  // for a total of 100 through a queue of three.
  std::vector<int> got;
  std::thread consumer([&] {
    while (got.size() < 100) ASSERT_THAT(q.PopAll(Context::Background(), got), IsOk());
  });
  ASSERT_THAT(q.PushAll(Context::Background(), sent), IsOk());
  // The consumer writes got without a lock, so it must be joined before got is read.
  consumer.join();
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(sent.empty());

  // A batch that cannot all go says how far it got and keeps the rest.
  std::vector<int> more{1, 2, 3, 4, 5};
  std::size_t done = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nobody takes values here, so three of the five go in and the rest wait until the 20 ms are
  // over. The batch is not shortened on failure, so done is the index at which to go on.
  EXPECT_FALSE(q.PushAll(ctx, more, &done));
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(more[3], 4);
  std::vector<int> some{9, 9};
  EXPECT_EQ(q.TryPushSome(some), 0u);
  q.Close();
  got.clear();
  EXPECT_TRUE(q.TryPopAll(got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(q.PopAll(Context::Background(), got), ErrorIs(kErrEof));
}

TEST(BoundedQueue, WeightBoundsWhatIsQueuedAndAHeavierItemGoesAlone) {
  BoundedQueue<std::string> q(10);
  q.SetWeight([](const std::string& s) { return s.size(); }, 10);
  EXPECT_TRUE(q.TryPush("aaaa"));
  EXPECT_TRUE(q.TryPush("bbbbbb"));
  std::string c = "c";
  EXPECT_FALSE(q.TryPush(c)) << "11 bytes of 10";
  EXPECT_EQ(c, "c");
  EXPECT_EQ(*q.TryPop(), "aaaa");
  EXPECT_TRUE(q.TryPush(c));
  std::vector<std::string> drained;
  EXPECT_TRUE(q.TryPopAll(drained));

  // Heavier than the whole bound: it goes once the queue is empty, and
  // nothing joins it until it has been taken.
  const std::string heavy(25, 'h');
  EXPECT_TRUE(q.TryPush(std::string(heavy)));
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_EQ(*q.TryPop(), heavy);
  EXPECT_TRUE(q.TryPush("d"));
  drained.clear();
  EXPECT_TRUE(q.TryPopAll(drained));

  // Producers waiting for room by weight, heavy and light, all get through
  // in their order as a consumer takes items one at a time.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26));
  const std::vector<std::string> want = sent;
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (got.size() < want.size()) {
      auto item = q.Pop(Context::Background());
      ASSERT_THAT(item, IsOk());
      got.push_back(*item);
    }
  });
  ASSERT_THAT(q.PushAll(Context::Background(), sent), IsOk());
  consumer.join();
  EXPECT_EQ(got, want);
}

TEST(BoundedQueue, WaitingProducersAreAdmittedInArrivalOrder) {
  // A heavy item waits for room; a lighter one that comes later would fit
  // in what a take frees first, but waits behind it, and a producer that
  // gives up leaves the line without holding up those behind it.
  BoundedQueue<std::string> q(100);
  q.SetWeight([](const std::string& s) { return s.size(); }, 10);
  ASSERT_TRUE(q.TryPush(std::string(6, 'a')));
  ASSERT_TRUE(q.TryPush(std::string(4, 'b')));

  std::vector<std::thread> producers;
  producers.emplace_back([&] { EXPECT_THAT(q.Push(Context::Background(), std::string(9, 'H')), IsOk()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Waiting() == 1; }));
  auto [gone_ctx, give_up] = WithCancel(Context::Background());
  producers.emplace_back([&, ctx = gone_ctx] { EXPECT_FALSE(q.Push(ctx, std::string(3, 'g')).has_value()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Waiting() == 2; }));
  producers.emplace_back([&] { EXPECT_THAT(q.Push(Context::Background(), std::string(2, 'l')), IsOk()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Waiting() == 3; }));
  std::string late(1, 't');
  EXPECT_FALSE(q.TryPush(late)) << "overtook the producers in line";

  give_up();
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Waiting() == 2; }));
  std::vector<std::string> got;
  while (got.size() < 4) got.push_back(*q.Pop(Context::Background()));
  for (auto& t : producers) t.join();
  // With 6 of 10 taken, "l" fitted beside "b" at once; "H" only once "b"
  // had gone too.
  EXPECT_EQ(got, (std::vector<std::string>{"aaaaaa", "bbbb", std::string(9, 'H'), "ll"}));
}

TEST(BoundedQueue, PushWaitsForRoomOrContext) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(Context::Background(), 1));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = q.Push(ctx, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  // The push that timed out must not have left its value behind.
  EXPECT_EQ(q.Size(), 1u);

  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPop();
  });
  EXPECT_TRUE(q.Push(Context::Background(), 3).has_value());
  consumer.join();
  EXPECT_EQ(*q.TryPop(), 3);
}

TEST(BoundedQueue, PopEndsWithContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto r = q.Pop(ctx);
  // Joined before the first ASSERT, because a failed one returns, and destroying a thread that is
  // still joinable ends the program.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error()));
}

TEST(BoundedQueue, NotifierRunsAfterEveryPush) {
  BoundedQueue<int> q(4);
  int calls = 0;
  q.SetNotifier([&] { ++calls; });
  q.TryPush(1);
  ASSERT_TRUE(q.Push(Context::Background(), 2));
  // Read straight after the pushes, so the notifier must have run by the time each push returned.
  EXPECT_EQ(calls, 2);
}

TEST(BoundedQueue, ManyProducersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(Context::Background(), 1));
    });
  }
  int sum = 0;
  // The values have to be taken before the producers are joined. With only 8 places for 8000
  // values, they would block on the full queue and the join would never return.
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += *q.Pop(Context::Background());
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPerProducer);
}

TEST(BoundedQueue, ClosedQueueDrainsThenEndsAndRefusesPushes) {
  BoundedQueue<int> q(4);
  int notified = 0;
  q.SetNotifier([&] { ++notified; });
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  q.Close();
  // A second close does nothing and does not notify again.
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(notified, 3);  // two pushes, one close

  EXPECT_FALSE(q.TryPush(3));
  EXPECT_THAT(q.Push(Context::Background(), 3), ErrorIs(kErrQueueClosed));
  EXPECT_EQ(*q.Pop(Context::Background()), 1);
  EXPECT_EQ(*q.TryPop(), 2);
  auto end = q.Pop(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().SameAs(kErrEof));  // unwrapped, like a reader's end
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, CloseWakesBlockedPushersAndPoppers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  BoundedQueue<int> empty(1);
  // Both start out as successes, so the checks below pass only if the blocked calls really
  // returned a failure.
  Result<void> pushed = Ok();
  Result<int> popped = 0;
  std::thread pusher([&] { pushed = full.Push(Context::Background(), 2); });
  std::thread popper([&] { popped = empty.Pop(Context::Background()); });
  // The pause makes it likely that both threads are waiting, but the expected results are the same
  // if a close comes first.
  std::this_thread::sleep_for(20ms);  // let both block
  full.Close();
  empty.Close();
  pusher.join();
  popper.join();
  EXPECT_THAT(pushed, ErrorIs(kErrQueueClosed));
  EXPECT_THAT(popped, ErrorIs(kErrEof));
  EXPECT_EQ(*full.TryPop(), 1);  // what was queued before the close is kept
}

}  // namespace
}  // namespace halvo
