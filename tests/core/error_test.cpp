/*
 * Checks that wrapping an error changes its message but not what it is. Errors are wrapped once or
 * several times, then looked up by identity, by context kind or by errno, and a Result is checked
 * for both its outcomes.
 */
#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/context.h"
#include "support/matchers.h"

namespace halvo {
namespace {

const Error kSentinel{"thing: not found"};

TEST(Error, WrapFormsAndIdentityThroughDepth) {
  // WrapSuffix adds its text behind the message and Wrap adds it in front, so the outermost
  // wrapper, "agent", is read first.
  Error e = WrapSuffix(kSentinel, "\"x\"");
  EXPECT_EQ(e.Message(), "thing: not found: \"x\"");
  e = Wrap("provider docker", e);
  e = Wrap("agent", e);
  EXPECT_EQ(e.Message(), "agent: provider docker: thing: not found: \"x\"");
  EXPECT_TRUE(Is(e, kSentinel));
  // Identity, not text: an error with the same words is a different error.
  EXPECT_FALSE(Is(e, Error("thing: not found")));
  EXPECT_FALSE(Is(e, kErrCanceled));
}

TEST(Error, ContextErrorsRecognisedThroughWrapping) {
  Error e = Wrap("docker: dial", kErrDeadlineExceeded);
  EXPECT_TRUE(IsDeadlineExceeded(e));
  EXPECT_FALSE(IsCanceled(e));
}

TEST(Error, ErrnoKindsSurviveWrapping) {
  Error e = Wrap("fs.read", Wrap("open /x", Error::FromErrno("open", ENOENT)));
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
  EXPECT_FALSE(IsErrno(Error("plain"), ENOENT));
  EXPECT_NE(e.Message().find("No such file or directory"), std::string::npos);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Failure needs Fail around the Error, while a plain int converts to a successful Result.
    if (!ok) return Fail(Error("nope"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_THAT(f(false), IsError("nope"));
}

}  // namespace
}  // namespace halvo
