#include "core/byte_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Producers asking a budget for shares on threads of their own, in the
// order the test starts them; each keeps its share until told to let go.
class Takers {
 public:
  explicit Takers(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~Takers() {
    for (auto& [name, cancel] : cancels_) cancel();
    {
      std::lock_guard lock(mu_);
      for (auto& s : shares_) s.Release();
    }
    for (auto& t : threads_) t.join();
  }

  // Starts a taker and waits until it holds its share or waits in line.
  void Take(std::string name, std::size_t bytes) {
    const std::size_t waiting = budget_->Waiting();
    const std::size_t admitted = Admitted().size();
    auto made = WithCancel(Context::Background());
    cancels_.emplace_back(name, made.second);
    threads_.emplace_back([this, ctx = made.first, name, bytes] {
      auto share = budget_->Take(ctx, bytes);
      std::lock_guard lock(mu_);
      if (share) {
        admitted_.push_back(name);
        shares_.push_back(std::move(*share));
      } else {
        failed_.push_back(name + ": " + share.error().Message());
      }
    });
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      return budget_->Waiting() > waiting || admitted_.size() > admitted || !failed_.empty();
    }));
  }
  // The share of the n-th admitted taker goes back.
  void Release(std::size_t n) {
    std::lock_guard lock(mu_);
    shares_.at(n).Release();
  }
  void Cancel(const std::string& name) {
    for (auto& [n, cancel] : cancels_) {
      if (n == name) cancel();
    }
  }
  std::vector<std::string> Admitted() const {
    std::lock_guard lock(mu_);
    return admitted_;
  }
  std::vector<std::string> Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::shared_ptr<ByteBudget> budget_;
  mutable std::mutex mu_;
  std::vector<std::string> admitted_;      // guarded by mu_
  std::vector<std::string> failed_;        // guarded by mu_
  std::vector<ByteBudget::Share> shares_;  // guarded by mu_, in admitted_'s order
  std::vector<std::pair<std::string, CancelFunc>> cancels_;
  std::vector<std::thread> threads_;
};

using ::testing::ElementsAre;

TEST(ByteBudget, AShareThatWaitsIsNotOvertakenBySmallerOnesThatWouldFit) {
  auto budget = ByteBudget::Make(10);
  Takers t(budget);
  t.Take("a", 6);
  t.Take("b", 8);  // does not fit beside a
  t.Take("c", 2);  // would fit beside a, but b came first
  t.Take("d", 1);
  EXPECT_THAT(t.Admitted(), ElementsAre("a"));
  EXPECT_EQ(budget->Used(), 6u);

  t.Release(0);
  ASSERT_TRUE(Eventually([&] { return t.Admitted().size() == 3; }));
  EXPECT_THAT(t.Admitted(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(budget->Used(), 10u);
  EXPECT_EQ(budget->Waiting(), 1u) << "d waits until b or c gives back";
  t.Release(2);
  ASSERT_TRUE(Eventually([&] { return t.Admitted().size() == 4; }));
  EXPECT_EQ(budget->Used(), 9u);
}

TEST(ByteBudget, AShareLargerThanTheBudgetWaitsForAllOfItAndHoldsAllOfIt) {
  auto budget = ByteBudget::Make(10);
  Takers t(budget);
  t.Take("a", 3);
  t.Take("huge", 25);
  t.Take("b", 1);
  EXPECT_THAT(t.Admitted(), ElementsAre("a"));

  t.Release(0);
  ASSERT_TRUE(Eventually([&] { return t.Admitted().size() == 2; }));
  EXPECT_EQ(budget->Used(), 25u);
  EXPECT_EQ(budget->Waiting(), 1u) << "nothing fits beside a share of all of it";

  t.Release(1);
  ASSERT_TRUE(Eventually([&] { return t.Admitted().size() == 3; }));
  EXPECT_THAT(t.Admitted(), ElementsAre("a", "huge", "b"));
  EXPECT_EQ(budget->Used(), 1u);
}

TEST(ByteBudget, AWaitThatIsCancelledTakesNothingAndLetsTheNextOneIn) {
  auto budget = ByteBudget::Make(10);
  Takers t(budget);
  t.Take("a", 6);
  t.Take("b", 5);
  t.Take("c", 4);  // fits beside a once b no longer stands before it
  t.Cancel("b");
  ASSERT_TRUE(Eventually([&] { return t.Admitted().size() == 2; }));
  EXPECT_THAT(t.Admitted(), ElementsAre("a", "c"));
  EXPECT_THAT(t.Failed(), ElementsAre("b: context canceled"));
  EXPECT_EQ(budget->Used(), 10u);
  EXPECT_EQ(budget->Waiting(), 0u);
}

TEST(ByteBudget, ASharePassedOnOrDroppedGivesItsBytesBackOnce) {
  auto budget = ByteBudget::Make(10);
  auto first = budget->Take(Context::Background(), 4);
  ASSERT_TRUE(first);
  ByteBudget::Share moved = std::move(*first);
  ByteBudget::Share other = std::move(*budget->Take(Context::Background(), 3));
  EXPECT_EQ(budget->Used(), 7u);
  other = std::move(moved);  // other's 3 go back, moved's 4 stay with other
  EXPECT_EQ(budget->Used(), 4u);
  other.Release();
  other.Release();
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_TRUE(budget->Take(Context::Background(), 0)) << "nothing to take never waits";
}

}  // namespace
}  // namespace halvo
