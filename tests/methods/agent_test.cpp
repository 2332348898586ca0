// "ping".
#include "methods/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "methods/runtime_fixture.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"

namespace halvo::methods {
namespace {

using testing::ResultOf;
using testing::RuntimeMethodsTest;
using testing::Succeeds;

// Calls ping through the fixture with no parameters and checks the form and value of the answer.
// Clock reads before and after the call bracket it in whole seconds: with a start at 10.9 s an
// answer of 10 passes, where comparing full times would reject it.
TEST_F(RuntimeMethodsTest, PingAnswersLocalTimeInWholeSeconds) {
  auto before = Time::Now();
  auto reply = CallRaw(protocol::kMethodPing, json::RawJson{});
  ASSERT_THAT(reply, Succeeds());
  auto pong = ResultOf<protocol::PingResult>(reply).pong;
  auto parsed = ParseRFC3339(pong);
  ASSERT_TRUE(parsed) << pong;
  EXPECT_EQ(pong.find('.'), std::string::npos) << pong;
  EXPECT_EQ(parsed->OffsetSeconds(), Time::NowLocal().OffsetSeconds()) << pong;
  EXPECT_LE(parsed->UnixSeconds(), Time::Now().UnixSeconds());
  EXPECT_GE(parsed->UnixSeconds(), before.UnixSeconds());
}

}  // namespace
}  // namespace halvo::methods
