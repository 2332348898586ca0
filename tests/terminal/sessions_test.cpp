// The table of named terminal sessions on real shells.
#include "terminal/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/matchers.h"
#include "terminal/harness.h"
#include "terminal/host_terminal.h"

namespace halvo::terminal {
namespace {

TEST(TerminalSessions, AnEndedSessionNeverRemovesANewerOne) {
  testing::UsePlainShell();
  Sessions sessions(nullptr);
  auto t1 = OpenHostTerminal(80, 24);
  auto t2 = OpenHostTerminal(80, 24);
  ASSERT_THAT(t1, IsOk());
  ASSERT_THAT(t2, IsOk());
  auto s1 = sessions.Add("X", std::move(*t1));
  ASSERT_THAT(s1, IsOk());
  auto s2 = sessions.Add("X", std::move(*t2));
  ASSERT_THAT(s2, IsOk());
  // The replaced session was closed, not left running unreachable.
  EXPECT_EQ((*s1)->Attach(nullptr), std::nullopt);
  sessions.Remove(*s1);
  EXPECT_EQ(sessions.Get("X"), *s2);
  EXPECT_EQ(sessions.Get(""), nullptr);
  sessions.Remove(*s2);
  EXPECT_EQ(sessions.Get("X"), nullptr);
}

}  // namespace
}  // namespace halvo::terminal
