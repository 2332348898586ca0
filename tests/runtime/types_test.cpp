/*
 * Pins down the rules of the small value types: which type names, states and IDs validate, which
 * states count as active and which transitions are allowed. Most tests run a table through one
 * method and print the offending entry on failure. Exact messages are checked separately from the
 * error's sentinel.
 */
#include "runtime/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::runtime {
namespace {

TEST(TypeValidate, AcceptsWhatThePatternAllows) {
  // Covers both length limits: "ab" has the minimum of two characters, and "a" plus 31 times "b"
  // the maximum of 32. A hyphen may end the name though it may not begin it.
  for (const std::string& t : {std::string("ab"), std::string("docker"), std::string("my-plugin-2"), std::string("a-"),
                               std::string("z9"), std::string("a") + std::string(31, 'b')}) {
    EXPECT_THAT(Type(t).Validate(), IsOk()) << t;
  }
}

TEST(TypeValidate, RejectsAndQuotesTheType) {
  struct Case {
    std::string type;
    const char* why;
  };
  // Each entry breaks one rule. The last has 1 + 32 = 33 characters, one more than the pattern
  // permits.
  const Case cases[] = {
      {"", "empty"},
      {"a", "too short"},
      {"Docker", "capital letter"},
      {"1abc", "leading digit"},
      {"-abc", "leading hyphen"},
      {"my_plugin", "underscore"},
      {"my plugin", "blank"},
      {"ab\n", "trailing newline, which a $ anchor must not excuse"},
      {"dockér", "non-ASCII letter"},
      {std::string("a") + std::string(32, 'b'), "33 characters"},
  };
  for (const Case& c : cases) {
    auto r = Type(c.type).Validate();
    EXPECT_THAT(r, ErrorIs(kErrInvalidSpec)) << c.why;
  }

  auto r = Type("Docker").Validate();
  EXPECT_THAT(r, IsError(R"(runtime: invalid spec: type "Docker" must match ^[a-z][a-z0-9-]{1,31}$)"));
  // The type is quoted with escapes, so control characters cannot garble the message.
  EXPECT_THAT(Type("ab\n").Validate(),
              IsError(R"(runtime: invalid spec: type "ab\n" must match ^[a-z][a-z0-9-]{1,31}$)"));
}

TEST(State, IsActive) {
  // Strings outside the lifecycle, the empty one and a wrongly capitalised one all count as
  // inactive; none is an error.
  const struct {
    const char* state;
    bool active;
  } cases[] = {
      {"created", false}, {"starting", true}, {"running", true},  {"degraded", true},
      {"paused", true},   {"stopping", true}, {"stopped", false}, {"failed", false},
      {"unknown", false}, {"", false},        {"Running", false},
  };
  for (const auto& c : cases) EXPECT_EQ(State(c.state).IsActive(), c.active) << '"' << c.state << '"';
}

TEST(State, CanTransitionTo) {
  // A sample of pairs, not the full matrix. Staying in the same state is no transition (running to
  // running is refused), and a stopped or failed runtime has to pass through starting before it
  // can run.
  const struct {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"created", "starting", true}, {"created", "running", false},  {"starting", "running", true},
      {"starting", "paused", false}, {"running", "paused", true},    {"running", "starting", false},
      {"degraded", "running", true}, {"paused", "running", true},    {"paused", "stopped", false},
      {"stopping", "stopped", true}, {"stopping", "running", false}, {"stopped", "starting", true},
      {"stopped", "running", false}, {"failed", "starting", true},   {"failed", "stopped", false},
      {"running", "running", false}, {"unknown", "starting", false}, {"running", "unknown", false},
      {"", "starting", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(State(c.from).CanTransitionTo(State(c.to)), c.ok) << c.from << " -> " << c.to;
  }
}

TEST(State, ValidateKnowsTheLifecycleAndUnknown) {
  // The unknown state is valid as a value even though the table above refuses transitions from and
  // to it.
  for (const State& s : {kStateCreated, kStateStarting, kStateRunning, kStateDegraded, kStatePaused, kStateStopping,
                         kStateStopped, kStateFailed, kStateUnknown}) {
    EXPECT_THAT(s.Validate(), IsOk()) << s.str();
  }
  auto r = State("exited").Validate();
  EXPECT_THAT(r, ErrorIs(kErrInvalidSpec));
  EXPECT_THAT(r, IsError(R"(runtime: invalid spec: unknown state "exited")"));
}

TEST(ID, ValidateRejectsOnlyTheEmptyID) {
  // An ID need not follow the pattern for types: this one starts with a digit.
  EXPECT_THAT(ID("4f2a").Validate(), IsOk());
  EXPECT_THAT(ID("").Validate(), ErrorIs(kErrInvalidSpec));
}

}  // namespace
}  // namespace halvo::runtime
