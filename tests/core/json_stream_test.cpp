/*
 * Feeds JSON text to a ValueStream and checks which complete values reach the callback.
 * FeedInPieces cuts the text at a fixed byte count, so tokens are split between calls, and records
 * the values, the first failure and whether a value was left unfinished. The last test calls Feed
 * directly with a callback that refuses a value.
 */
#include "core/json_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.h"

namespace halvo::json {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds text in pieces of `piece` bytes and collects the values handed over.
struct Fed {
  std::vector<std::string> values;
  Result<void> result = Ok();
  bool pending = false;
};
Fed FeedInPieces(std::string_view text, std::size_t piece) {
  ValueStream stream;
  Fed fed;
  auto collect = [&](RawJson v) -> Result<void> {
    fed.values.push_back(std::move(v.text));
    return Ok();
  };
  // A failed Feed ends the loop, so the first failure is the one kept.
  for (std::size_t at = 0; at < text.size() && fed.result; at += piece) {
    fed.result = stream.Feed(text.substr(at, piece), collect);
  }
  fed.pending = stream.Pending();
  return fed;
}

TEST(ValueStream, HandsOverEachValueWhateverThePieces) {
  // The Engine's progress lines, as they arrive: one per line, with a
  // stray blank between them.
  const std::string text =
      "{\"status\":\"Pulling\", \"id\":\"a\"}\r\n"
      " {\"progressDetail\":{\"current\":1,\"total\":2}}\n"
      "[1, 2.5, \"\\u00e9\"] true\n";
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
    auto fed = FeedInPieces(text, piece);
    ASSERT_THAT(fed.result, IsOk()) << piece;
    EXPECT_THAT(fed.values, ElementsAre(R"({"status":"Pulling","id":"a"})",
                                        R"({"progressDetail":{"current":1,"total":2}})", R"([1,2.5,"é"])", "true"))
        << piece;
    EXPECT_FALSE(fed.pending) << piece;
  }
}

TEST(ValueStream, TruncatedAndBrokenInput) {
  auto cut = FeedInPieces(R"({"status":"a"}{"status":)", 5);
  ASSERT_THAT(cut.result, IsOk());
  EXPECT_THAT(cut.values, ElementsAre(R"({"status":"a"})"));
  // Input cut inside a value is no failure of Feed. It shows only here, so a caller has to ask
  // once the input ends.
  EXPECT_TRUE(cut.pending);

  EXPECT_THAT(FeedInPieces(R"({"status":"a"} }{)", 4).result, IsError(HasSubstr("json: ")));
  EXPECT_THAT(FeedInPieces(std::string(kMaxDepth + 1, '['), 64).result, IsError(HasSubstr("json: ")));
}

TEST(ValueStream, StopsAtTheFirstRefusedValue) {
  ValueStream stream;
  int seen = 0;
  auto r = stream.Feed("1 2 3", [&](RawJson v) -> Result<void> {
    ++seen;
    if (v.text == "2") return Fail(Error("two"));
    return Ok();
  });
  EXPECT_THAT(r, IsError(HasSubstr("two")));
  // The refused value is counted too, since the callback saw it before failing.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace halvo::json
