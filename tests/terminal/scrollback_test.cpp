#include "terminal/scrollback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::terminal {
namespace {

TEST(Scrollback, KeepsTheLastBytesOldestFirst) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", "", {}, ""},
      {"under the limit", "ab", {"cd", "e"}, "abcde"},
      {"up to the limit", "", {"abcd", "efgh"}, "abcdefgh"},
      {"a piece fills and wraps", "abcdef", {"ghij"}, "cdefghij"},
      {"pieces wrap past the end more than once", "", {"abcde", "fghij", "klmno", "pqrst"}, "mnopqrst"},
      {"a piece longer than the limit", "abc", {"0123456789"}, "23456789"},
      {"then more after it", "", {"0123456789", "xy"}, "456789xy"},
      {"initial text longer than the limit", "0123456789", {}, "23456789"},
      {"empty pieces change nothing", "abcdefgh", {"", "i", ""}, "bcdefghi"},
  };
  for (const auto& c : cases) {
    Scrollback scroll(8, c.initial);
    for (const auto& p : c.pieces) scroll.Append(p);
    EXPECT_EQ(scroll.Text(), c.want) << c.name;
    EXPECT_EQ(scroll.Empty(), c.want.empty()) << c.name;
  }
}

TEST(Scrollback, AFloodOfSmallPiecesMatchesTheTailOfTheWholeOutput) {
  Scrollback scroll(1000, "");
  std::string all;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = std::to_string(i * 7919 % 1000) + ";";
    scroll.Append(piece);
    all += piece;
  }
  EXPECT_EQ(scroll.Text(), all.substr(all.size() - 1000));
}

}  // namespace
}  // namespace halvo::terminal
