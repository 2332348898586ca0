#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace halvo {
namespace {

TEST(Go, TasksRunConcurrentlyWithoutLimit) {
  // Every task waits for all the others: this only finishes if all 64 run at once.
  constexpr int kTasks = 64;
  std::latch all_started(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      all_started.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

TEST(Go, AnEscapingExceptionDoesNotStopLaterTasks) {
  Go([] { throw std::runtime_error("boom"); });
  std::latch ran(1);
  Go([&] { ran.count_down(); });
  ran.wait();
}

}  // namespace
}  // namespace halvo
