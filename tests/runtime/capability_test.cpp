/*
 * Checks the bit set that describes what a runtime can do: building it, testing membership and
 * turning it into names. The names come out in alphabetical order whatever the order of bits or
 * arguments.
 */
#include "runtime/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CapabilitySet, StringsAreSortedByName) {
  EXPECT_THAT(CapabilitySet().Strings(), IsEmpty());
  EXPECT_THAT(NewCapabilitySet(kCapStart, kCapStop, kCapRestart).Strings(), ElementsAre("restart", "start", "stop"));
  // Every named bit, to catch a name or bit value slipping in the table.
  const CapabilitySet all(0x1FFFF);
  // 0x1FFFF sets bits 0 to 16, so exactly 17 names are expected; a new capability needs both the
  // mask and this list extended.
  EXPECT_THAT(all.Strings(),
              ElementsAre("console", "create", "exec", "files", "health", "inspect", "kill", "logs", "metrics", "pause",
                          "reload", "remove", "restart", "start", "stop", "terminal", "update"));
}

TEST(CapabilitySet, StringsSkipBitsWithoutAName) {
  const CapabilitySet named = NewCapabilitySet(kCapStart, kCapStop, kCapRestart);
  // Bit 17 is the first above the named ones. It is left out of the names but stays in the set.
  EXPECT_EQ(named.With(Capability(1u << 17)).Strings(), named.Strings());
  EXPECT_EQ(CapabilitySet(named.Bits() | (1ull << 63)).Strings(), named.Strings());
}

TEST(CapabilitySet, WithAndHas) {
  const CapabilitySet s = NewCapabilitySet(kCapLogs).With(kCapConsole);
  EXPECT_TRUE(s.Has(kCapLogs));
  EXPECT_TRUE(s.Has(kCapConsole));
  EXPECT_FALSE(s.Has(kCapExec));
  // These are bits 8 and 16. Fixed numbers pin the values, so renumbering a capability fails here.
  EXPECT_EQ(s.Bits(), 256u + 65536u);
  EXPECT_EQ(s.With(kCapLogs), s);  // adding twice changes nothing
  EXPECT_EQ(NewCapabilitySet(), CapabilitySet());
}

TEST(Capability, String) {
  EXPECT_EQ(kCapCreate.String(), "create");
  EXPECT_EQ(kCapConsole.String(), "console");
  // A single unnamed capability prints its value in hex, 1 << 20 being 0x100000, where a set would
  // skip it.
  EXPECT_EQ(Capability(1u << 20).String(), "capability(0x100000)");
}

}  // namespace
}  // namespace halvo::runtime
