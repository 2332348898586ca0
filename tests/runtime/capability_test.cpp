#include "runtime/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CapabilitySet, StringsAreSortedByName) {
  EXPECT_THAT(CapabilitySet().Strings(), IsEmpty());
  EXPECT_THAT(NewCapabilitySet(CapStart, CapStop, CapRestart).Strings(), ElementsAre("restart", "start", "stop"));
  // Every named bit, to catch a name or bit value slipping in the table.
  const CapabilitySet all(0x1FFFF);
  EXPECT_THAT(all.Strings(),
              ElementsAre("console", "create", "exec", "files", "health", "inspect", "kill", "logs", "metrics",
                          "pause", "reload", "remove", "restart", "start", "stop", "terminal", "update"));
}

TEST(CapabilitySet, StringsSkipBitsWithoutAName) {
  const CapabilitySet named = NewCapabilitySet(CapStart, CapStop, CapRestart);
  EXPECT_EQ(named.With(Capability(1u << 17)).Strings(), named.Strings());
  EXPECT_EQ(CapabilitySet(named.Bits() | (1ull << 63)).Strings(), named.Strings());
}

TEST(CapabilitySet, WithAndHas) {
  const CapabilitySet s = NewCapabilitySet(CapLogs).With(CapConsole);
  EXPECT_TRUE(s.Has(CapLogs));
  EXPECT_TRUE(s.Has(CapConsole));
  EXPECT_FALSE(s.Has(CapExec));
  EXPECT_EQ(s.Bits(), 256u + 65536u);
  EXPECT_EQ(s.With(CapLogs), s);  // adding twice changes nothing
  EXPECT_EQ(NewCapabilitySet(), CapabilitySet());
}

TEST(Capability, String) {
  EXPECT_EQ(CapCreate.String(), "create");
  EXPECT_EQ(CapConsole.String(), "console");
  EXPECT_EQ(Capability(1u << 20).String(), "capability(0x100000)");
}

}  // namespace
}  // namespace halvo::runtime
