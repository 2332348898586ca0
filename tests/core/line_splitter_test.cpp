/*
 * Checks how LineSplitter cuts a stream of reads into lines, with a limit on length, a policy for
 * longer lines and optional removal of a CR before the line feed. SplitAll passes the reads to
 * Feed, then calls Finish to get a last line without a line feed, and copies the lines after each
 * call. The table varies limit, policy and read boundaries, and the later tests cover what the
 * splitter keeps between calls.
 */
#include "core/line_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/matchers.h"

namespace halvo {
namespace {

constexpr auto kSplit = LongLines::kSplit;
constexpr auto kFail = LongLines::kFail;

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

// Feeds the reads one by one, then finishes; stops at the first failure.
Outcome SplitAll(LineSplitter& splitter, const std::vector<std::string>& reads) {
  Outcome got;
  std::vector<std::string_view> out;
  auto collect = [&](Result<void> r) {
    // The copy comes before the check for failure, because one call can deliver lines and then
    // fail: "ok\ntoolong\nnext\n" with a limit of 4 gives "ok" and the error.
    for (auto line : out) got.lines.emplace_back(line);
    out.clear();
    if (!r) {
      EXPECT_THAT(r, ErrorIs(kErrLineTooLong));
      got.too_long = true;
    }
    return r.has_value();
  };
  for (const auto& read : reads) {
    // After a failure Finish is not called, so the error is recorded once.
    if (!collect(splitter.Feed(read, out))) return got;
  }
  collect(splitter.Finish(out));
  return got;
}

TEST(LineSplitterTest, Cases) {
  struct Case {
    const char* what;
    std::size_t max;
    LongLines policy;
    bool drop_cr;
    std::vector<std::string> reads;
    std::vector<std::string> want;
    bool too_long = false;
  };
  // With drop_cr, a CR at the end of a read cannot be judged until the next byte is seen. After
  // "abcd\r" with a limit of 4, a line feed makes the CR part of the line end and the line fits,
  // while an x makes it content and the line is five bytes long.
  const Case cases[] = {
      {"lines across reads", 4, kFail, false, {"ab", "c\nd", "e\n", "\n"}, {"abc", "de", ""}},
      {"no final line feed", 4, kFail, false, {"a\nbc"}, {"a", "bc"}},
      {"no data", 4, kFail, false, {}, {}},
      {"CR kept without drop_cr", 4, kFail, false, {"a\r\n"}, {"a\r"}},
      {"CRLF split between reads", 4, kFail, true, {"a\r\nb\r", "\n"}, {"a", "b"}},
      {"CR inside a line is content", 4, kFail, true, {"a\rb\n"}, {"a\rb"}},
      {"CR at the very end dropped", 4, kFail, true, {"bc\r"}, {"bc"}},

      {"exactly at the limit", 4, kFail, false, {"abcd\n"}, {"abcd"}},
      {"exactly at the limit, unfinished", 4, kFail, false, {"ab", "cd"}, {"abcd"}},
      {"one byte over fails", 4, kFail, false, {"abcde\n"}, {}, true},
      {"one byte over fails before its end", 4, kFail, false, {"abc", "de"}, {}, true},
      {"lines before a long one are delivered", 4, kFail, false, {"ok\ntoolong\nnext\n"}, {"ok"}, true},
      {"CRLF does not count", 4, kFail, true, {"abcd\r", "\n"}, {"abcd"}},
      {"a CR that is content counts", 4, kFail, true, {"abcd\r", "x\n"}, {}, true},

      {"one byte over is split", 4, kSplit, false, {"abcde\n"}, {"abcd", "e"}},
      {"split before its end", 4, kSplit, false, {"abc", "defghij", "\n"}, {"abcd", "efgh", "ij"}},
      {"a multiple of the limit leaves no empty piece", 4, kSplit, false, {"abcdefgh\n"}, {"abcd", "efgh"}},
      {"split unfinished line", 4, kSplit, true, {"abcdef"}, {"abcd", "ef"}},
      {"CRLF at the limit is no extra piece", 4, kSplit, true, {"abcd\r", "\n"}, {"abcd"}},
      {"CR as content is split", 4, kSplit, true, {"abcd\r", "x\n"}, {"abcd", "\rx"}},

      {"no limit", SIZE_MAX, kSplit, false, {std::string(70000, 'x'), "y\n"}, {std::string(70000, 'x') + "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh splitter for each case, since it carries unfinished text and failure from call to
    // call.
    LineSplitter splitter(c.max, c.policy, c.drop_cr);
    const Outcome got = SplitAll(splitter, c.reads);
    EXPECT_EQ(got.lines, c.want);
    EXPECT_EQ(got.too_long, c.too_long);
  }
}

TEST(LineSplitterTest, FailedStaysFailed) {
  LineSplitter splitter(2, kFail, false);
  std::vector<std::string_view> out;
  EXPECT_THAT(splitter.Feed("abc", out), ErrorIs(kErrLineTooLong));
  // Neither the line feed nor a line that would fit brings the splitter back, so "ok" is not
  // delivered.
  EXPECT_THAT(splitter.Feed("\nok\n", out), ErrorIs(kErrLineTooLong));
  EXPECT_THAT(splitter.Finish(out), ErrorIs(kErrLineTooLong));
  EXPECT_TRUE(out.empty());
}

TEST(LineSplitterTest, FinishEndsARecordAndTheSplitterGoesOn) {
  // Lines from earlier calls stay valid only until the next call; the
  // caller copies them, as here.
  LineSplitter splitter(SIZE_MAX, kSplit, false);
  EXPECT_EQ(SplitAll(splitter, {"long-"}).lines, std::vector<std::string>{"long-"});
  // Had Finish kept the earlier text, the first line here would be "long-tail".
  EXPECT_EQ(SplitAll(splitter, {"tail\n", "x"}).lines, (std::vector<std::string>{"tail", "x"}));
}

}  // namespace
}  // namespace halvo
