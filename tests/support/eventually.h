// Waiting in a test for something that another thread or process brings
// about: the condition is polled every 10 ms until it holds or the deadline
// passes. The deadline is generous on purpose: a passing test never waits it
// out, and a loaded machine must not turn a slow success into a failure
// (a shared two-core machine running the sanitizer suite beside other
// builds took over ten seconds for conditions that take milliseconds alone).
//
// The result reads as a failure message in ASSERT_TRUE/EXPECT_TRUE and as a
// bool elsewhere. The condition runs on the calling thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/duration.h"

namespace halvo::testsupport {

inline constexpr Duration kEventuallyDeadline = std::chrono::seconds(30);

// Whether cond holds within deadline (checked once more at the deadline,
// so a slow last poll still counts).
::testing::AssertionResult Eventually(const std::function<bool()>& cond, Duration deadline = kEventuallyDeadline);

}  // namespace halvo::testsupport
