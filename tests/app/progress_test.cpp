// The watchdog's progress rule, and the keep-alives a service manager
// receives while a part of the agent moves, stops and moves again.
#include "app/progress.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/log_lines.h"
#include "app/service_link.h"
#include "platform/service_notify.h"
#include "support/eventually.h"
#include "support/fake_service_manager.h"
#include "support/matchers.h"

namespace halvo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A part whose answers the test holds back or lets through.
class HeldPart {
 public:
  ProgressRule::Probe Probe() {
    return [this](std::function<void()> answer) {
      std::lock_guard lock(mu_);
      if (moving_) {
        answer();
      } else {
        held_.push_back(std::move(answer));
      }
    };
  }
  void Freeze() {
    std::lock_guard lock(mu_);
    moving_ = false;
  }
  void AnswerOldest() {
    std::function<void()> oldest;
    {
      std::lock_guard lock(mu_);
      oldest = std::move(held_.front());
      held_.erase(held_.begin());
    }
    oldest();
  }
  // Moves again, answering what it held (late) first.
  void Thaw() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      moving_ = true;
      held.swap(held_);
    }
    for (auto& a : held) a();
  }

 private:
  std::mutex mu_;
  bool moving_ = true;
  std::vector<std::function<void()>> held_;
};

TEST(ProgressRuleTest, EveryPartMustAnswerTheRoundBefore) {
  HeldPart loop;
  HeldPart tasks;
  ProgressRule rule;
  rule.Add("connection", loop.Probe());
  rule.Add("tasks", tasks.Probe());
  // Nothing asked yet; then everything answered.
  EXPECT_THAT(rule.Check(), IsEmpty());
  EXPECT_THAT(rule.Check(), IsEmpty());

  tasks.Freeze();
  EXPECT_THAT(rule.Check(), IsEmpty()) << "the round before was answered before the freeze";
  EXPECT_THAT(rule.Check(), ElementsAre("tasks"));
  loop.Freeze();
  EXPECT_THAT(rule.Check(), ElementsAre("tasks"));
  EXPECT_THAT(rule.Check(), ElementsAre("connection", "tasks"));

  // An answer to an older round, arriving late, does not vouch for the
  // last one.
  tasks.AnswerOldest();
  EXPECT_THAT(rule.Check(), ElementsAre("connection", "tasks"));
  // Moving again, they answer the last round too.
  loop.Thaw();
  tasks.Thaw();
  EXPECT_THAT(rule.Check(), IsEmpty());
  EXPECT_THAT(rule.Check(), IsEmpty());
}

TEST(ProgressRuleTest, AnswersFromOtherThreadsCount) {
  ProgressRule rule;
  std::vector<std::thread> threads;
  rule.Add("threads", [&](std::function<void()> answer) { threads.emplace_back(std::move(answer)); });
  EXPECT_THAT(rule.Check(), IsEmpty());
  for (auto& t : threads) t.join();
  EXPECT_THAT(rule.Check(), IsEmpty());
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Against a stand-in service manager: keep-alives while the part moves,
// none (and a warning) while it is stuck, again once it moves.
TEST(ServiceLinkTest, KeepAlivesStopWhileAPartIsStuck) {
  testsupport::FakeServiceManager manager;
  ASSERT_TRUE(manager.Bound());
  auto notifier = service::Notifier::Open(manager.Name());
  ASSERT_THAT(notifier, IsOk());
  agent::testing::LogLines lines;
  std::ostream out(&lines);
  auto log = logger::New("info", "json", &out);
  ASSERT_THAT(log, IsOk());
  HeldPart part;
  ProgressRule rule;
  rule.Add("connection", part.Probe());
  const auto withheld = [&] {
    const std::string text = lines.Text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("watchdog keep-alive withheld", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  ServiceLink link(notifier->get(), "ws://cp");
  link.StartWatchdog(20ms, std::move(rule), *log);
  for (int i = 0; i < 3; ++i) {
    auto m = manager.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "WATCHDOG=1");
  }

  part.Freeze();
  ASSERT_TRUE(testsupport::Eventually([&] { return withheld() >= 2; }));
  while (manager.Receive(false)) {
  }
  // The watchdog's thread logs and sends in turn: between two warnings
  // nothing may have been sent.
  const std::size_t seen = withheld();
  ASSERT_TRUE(testsupport::Eventually([&] { return withheld() > seen; }));
  EXPECT_FALSE(manager.Receive(false));
  EXPECT_THAT(lines.Text(), ::testing::HasSubstr(R"("stuck":"connection")"));

  part.Thaw();
  auto again = manager.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "WATCHDOG=1");
}

}  // namespace
}  // namespace halvo::app
