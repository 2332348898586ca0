/*
 * Polls a condition until it holds, testing it before the clock so that even a zero deadline
 * evaluates it, and reports the outcome as a gtest result.
 */
#include "support/eventually.h"

#include <thread>

#include "core/context.h"

namespace halvo::testsupport {

::testing::AssertionResult Eventually(const std::function<bool()>& cond, Duration deadline) {
  const auto until = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() >= until) {
      if (cond()) break;
      return ::testing::AssertionFailure() << "the condition did not hold within " << FormatDuration(deadline);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halvo::testsupport
