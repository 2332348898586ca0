#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo {
namespace {

struct DecodeCase {
  std::string_view bytes;
  char32_t value;
  std::size_t size;
  bool valid;
};
const DecodeCase kCases[] = {
    {"A", 'A', 1, true},
    {std::string_view("\0", 1), 0, 1, true},
    {"\x7f", 0x7F, 1, true},
    // The smallest and largest value of each length.
    {"\xc2\x80", 0x80, 2, true},
    {"\xdf\xbf", 0x7FF, 2, true},
    {"\xe0\xa0\x80", 0x800, 3, true},
    {"\xef\xbf\xbf", 0xFFFF, 3, true},
    {"\xf0\x90\x80\x80", 0x10000, 4, true},
    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
    {"\xe2\x82\xac", 0x20AC, 3, true},
    {"\xef\xbf\xbd", 0xFFFD, 3, true},  // a real U+FFFD is valid
    {"\xed\x9f\xbf", 0xD7FF, 3, true},  // just below the surrogates
    {"\xee\x80\x80", 0xE000, 3, true},  // just above them
    // Overlong forms.
    {"\xc0\x80", utf8::kReplacement, 1, false},
    {"\xc1\xbf", utf8::kReplacement, 1, false},
    {"\xe0\x80\x80", utf8::kReplacement, 1, false},
    {"\xe0\x9f\xbf", utf8::kReplacement, 1, false},
    {"\xf0\x80\x80\x80", utf8::kReplacement, 1, false},
    {"\xf0\x8f\xbf\xbf", utf8::kReplacement, 1, false},
    // Surrogates.
    {"\xed\xa0\x80", utf8::kReplacement, 1, false},
    {"\xed\xbf\xbf", utf8::kReplacement, 1, false},
    // Above U+10FFFF, and lead bytes that can only start such values.
    {"\xf4\x90\x80\x80", utf8::kReplacement, 1, false},
    {"\xf7\xbf\xbf\xbf", utf8::kReplacement, 1, false},
    {"\xf8\x88\x80\x80\x80", utf8::kReplacement, 1, false},
    {"\xff", utf8::kReplacement, 1, false},
    // Stray continuation bytes, and sequences cut short or interrupted.
    {"\x80", utf8::kReplacement, 1, false},
    {"\xbf\x41", utf8::kReplacement, 1, false},
    {"\xc3", utf8::kReplacement, 1, false},
    {"\xe2\x82", utf8::kReplacement, 1, false},
    {"\xf0\x9f\x98", utf8::kReplacement, 1, false},
    {"\xe2\x41\xac", utf8::kReplacement, 1, false},
    {"\xf0\x9f\x98\x41", utf8::kReplacement, 1, false},
};

TEST(Utf8, Decode) {
  for (const auto& c : kCases) {
    const utf8::Rune r = utf8::Decode(c.bytes, 0);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

// Each sequence at every place of an ASCII text, so that it falls inside,
// across and after the words the check takes eight bytes at a time.
TEST(Utf8, ValidJudgesEverySequenceWhereverItStands) {
  for (const auto& c : kCases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(17 - before, 'b');
      EXPECT_EQ(utf8::Valid(text), c.valid) << testing::PrintToString(c.bytes) << " after " << before;
    }
  }
  EXPECT_TRUE(utf8::Valid(""));
}

// Text read as the start of a longer one: it passes exactly while some
// continuation makes it valid, and the offset returned is where its last
// whole sequence ends. Every string of up to three bytes from the bytes
// that matter at sequence edges, against every continuation of up to three
// bytes that could finish a sequence.
TEST(Utf8, ValidSoFarPassesWhatCouldStillBecomeValid) {
  using namespace std::string_view_literals;
  const std::string_view edges =
      "\x00\x41\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0"
      "\xf1\xf3\xf4\xf5\xf7\xf8\xff"sv;
  const std::string_view endings = "\x80\x8f\x90\x9f\xa0\xbf\x41";
  std::vector<std::string> continuations{""};
  for (std::size_t len = 1; len <= 3; ++len) {
    for (std::size_t n = continuations.size(), i = 0; i < n; ++i) {
      if (continuations[i].size() != len - 1) continue;
      for (char c : endings) continuations.push_back(continuations[i] + c);
    }
  }
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 3; ++i) {
    for (char c : edges) texts.push_back(texts[i] + c);
  }
  for (const std::string& text : texts) {
    bool could = false;
    for (const std::string& more : continuations) could = could || utf8::Valid(text + more);
    const auto got = utf8::ValidSoFar(text, 0);
    ASSERT_EQ(got.has_value(), could) << testing::PrintToString(text);
    if (got) {
      EXPECT_TRUE(utf8::Valid(text.substr(0, *got))) << testing::PrintToString(text);
      EXPECT_LT(text.size() - *got, 4u) << testing::PrintToString(text);
      // Going on from the offset gives the same answer.
      EXPECT_EQ(utf8::ValidSoFar(text, *got), got) << testing::PrintToString(text);
    }
  }
}

TEST(Utf8, DecodeStopsAtTheEndOfTheView) {
  // The bytes that would complete the sequence lie beyond the view: they
  // must not be read.
  const std::string buffer = "x\xe2\x82\xac";
  const utf8::Rune r = utf8::Decode(std::string_view(buffer).substr(0, 3), 1);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.size, 1u);
  EXPECT_EQ(utf8::Decode(buffer, 1).value, 0x20AC);
}

TEST(Utf8, AppendRoundTripsThroughDecode) {
  for (char32_t v :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string s;
    utf8::Append(s, v);
    const utf8::Rune r = utf8::Decode(s, 0);
    EXPECT_TRUE(r.valid) << std::hex << static_cast<std::uint32_t>(v);
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.size, s.size());
  }
}

}  // namespace
}  // namespace halvo
