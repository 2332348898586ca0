/*
 * Drives LimitWriter, Run and Stream with an in-memory sink and real shell commands, and pins the
 * exact output and error text they give. Run collects a whole command and puts the command line in
 * front of its errors. Stream hands out a source to read and a wait function that gives the bare
 * exit error. The commands are chosen to pass the size caps, leave children behind or outlive
 * their context, so the timing checks fail if a kill does not reach them.
 */
#include "execx/execx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.h"

namespace halvo::execx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RecordingSink : public ByteSink {
 public:
  // The failure is decided before the append, so a broken sink records nothing.
  Result<std::size_t> Write(std::string_view data) override {
    if (fail) return Fail(Error("sink broke"));
    got.append(data);
    return data.size();
  }
  std::string got;
  bool fail = false;
};

TEST(LimitWriter, ForwardsUpToItsLimitAndSwallowsTheRest) {
  RecordingSink sink;
  // Of the 5 bytes allowed, "abc" leaves 2, "defg" uses them up with "de", and "hij" reaches the
  // sink with nothing. Reporting the full length each time keeps a caller from seeing a short
  // write.
  LimitWriter w(sink, 5);
  EXPECT_EQ(*w.Write("abc"), 3u);
  EXPECT_EQ(*w.Write("defg"), 4u);  // only "de" forwarded, all reported written
  EXPECT_EQ(*w.Write("hij"), 3u);
  EXPECT_EQ(sink.got, "abcde");
  EXPECT_EQ(w.Left(), 0);

  RecordingSink broken;
  broken.fail = true;
  LimitWriter failing(broken, 5);
  EXPECT_THAT(failing.Write("abc"), IsError("sink broke"));
  // With a limit of 0 the broken sink would fail if it were called at all, so success shows that
  // it is not.
  LimitWriter spent(broken, 0);
  EXPECT_THAT(spent.Write("abc"), IsOk());  // nothing forwarded, so no failure
}

TEST(Run, CollectsOutputAndDescribesFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    const char* err;  // nullptr: success
  };
  // The expected text is the name, a space, the arguments joined by spaces, a colon and a reason.
  // The reason is standard error with its blanks trimmed, or the exit status or signal when
  // nothing but blanks was written. Without arguments the space stays, hence "false : exit status
  // 1".
  const Case cases[] = {
      {"sh", {"-c", "echo hello"}, "hello\n", nullptr},
      {"sh",
       {"-c", "echo partial; echo '  no such unit  ' >&2; exit 1"},
       "partial\n",
       "sh -c echo partial; echo '  no such unit  ' >&2; exit 1: no such unit"},
      {"sh", {"-c", "printf ' \\n\\t ' >&2; exit 2"}, "", "sh -c printf ' \\n\\t ' >&2; exit 2: exit status 2"},
      {"sh", {"-c", "kill -TERM $$"}, "", "sh -c kill -TERM $$: signal: terminated"},
      {"true", {}, "", nullptr},
      {"false", {}, "", "false : exit status 1"},
      {"halvo-no-such-program",
       {"a", "b"},
       "",
       "halvo-no-such-program a b: start halvo-no-such-program: executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.args.empty() ? "" : " " + c.args.back()));
    auto r = execx::Run(Context::Background(), c.name, c.args);
    EXPECT_EQ(r.out, c.out);
    if (c.err == nullptr) {
      EXPECT_THAT(r.err, IsOk());
    } else {
      EXPECT_THAT(r.err, IsError(c.err));
    }
  }
}

TEST(Run, KeepsTheFirstEightMebibytesOfOutput) {
  // The command writes 9 MiB and 8 MiB are kept. The excess is dropped without an error, and the
  // command still ends with success.
  auto r = execx::Run(Context::Background(), "sh", {"-c", "head -c 9437184 /dev/zero | tr '\\0' x"});
  EXPECT_THAT(r.err, IsOk());
  EXPECT_EQ(r.out.size(), 8388608u);
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

TEST(Run, KeepsTheFirst64KibibytesOfStandardErrorTrimmed) {
  // 100 KiB: a line of blanks, then 'e's; the message holds the first 64 KiB
  // with the leading blanks trimmed away.
  auto r = execx::Run(Context::Background(), "sh",
                      {"-c", "printf '   \\n' >&2; head -c 102396 /dev/zero | tr '\\0' e >&2; exit 1"});
  ASSERT_TRUE(r.err.has_value());
  const std::string prefix = "sh -c printf '   \\n' >&2; head -c 102396 /dev/zero | tr '\\0' e >&2; exit 1: ";
  ASSERT_THAT(r.err->Message(), StartsWith(prefix));
  // The cut comes before the trim: the 65536 bytes kept start with three spaces and a newline, so
  // 65532 'e's remain.
  EXPECT_EQ(r.err->Message().substr(prefix.size()), std::string(65536 - 4, 'e'));
}

TEST(Run, ContextEndKillsTheCommandAndItsChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = Clock::now();
  // The grandchild holds the output pipes open: only killing the whole group
  // lets Run return.
  auto r = execx::Run(ctx, "sh", {"-c", "echo started; sleep 300 & wait"});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.out, "started\n");
  // A command killed after it started reports the signal, while a context that ended before the
  // call, as below, reports the context's own error.
  EXPECT_THAT(r.err, IsError("sh -c echo started; sleep 300 & wait: signal: killed"));

  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_THAT(execx::Run(ended, "true", {}).err, IsError("true : context canceled"));
}

TEST(Stream, ReadsToTheEndThenWaitGivesTheExitError) {
  auto s = Stream(Context::Background(), "sh", {"-c", "echo one; echo two; echo hidden >&2; exit 3"});
  ASSERT_THAT(s, IsOk());
  std::string out;
  char buf[4096];
  // The starting 0 is overwritten by the first Read. The loop stops at the first failed Read,
  // whose error stays in n for the check below.
  Result<std::size_t> n = 0;
  while ((n = s->out->Read(buf))) out.append(buf, *n);
  EXPECT_THAT(n, ErrorIs(kErrEof));
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_THAT(s->wait(), IsError("exit status 3"));

  auto ok = Stream(Context::Background(), "true", {});
  ASSERT_THAT(ok, IsOk());
  EXPECT_THAT(ok->wait(), IsOk());
}

TEST(Stream, CancelKillsTheCommandAndEndsTheSource) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // With exec the sleep takes the shell's place, so the started process itself is what must be
  // killed.
  auto s = Stream(ctx, "sh", {"-c", "echo ready; exec sleep 300"});
  ASSERT_THAT(s, IsOk());
  char buf[64];
  // Waiting for "ready" makes sure the command runs before the cancel, and it empties the source
  // for the next Read.
  ASSERT_THAT(s->out->Read(buf), IsOk());
  cancel();
  EXPECT_THAT(s->out->Read(buf), ErrorIs(kErrCanceled));
  const auto start = Clock::now();
  EXPECT_THAT(s->wait(), IsError("signal: killed"));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Stream, StartFailureIsReturnedUnchanged) {
  EXPECT_THAT(Stream(Context::Background(), "halvo-no-such-program", {}),
              IsError("start halvo-no-such-program: executable file not found in $PATH"));
}

}  // namespace
}  // namespace halvo::execx
