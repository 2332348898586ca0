#include "core/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/matchers.h"

namespace halvo {
namespace {

TEST(Base64, KnownTextsBothWays) {
  // The RFC 4648 test vectors: every padding form.
  const struct {
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    auto decoded = Base64Decode(c.encoded);
    ASSERT_THAT(decoded, IsOk()) << c.encoded;
    EXPECT_EQ(*decoded, c.plain) << c.encoded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // Lengths around the 3-byte grouping, and sizes of real data frames, over
  // random bytes: catches slips in the tail handling and in the table loop.
  std::mt19937 rng(42);
  for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 63, 64, 65, 255, 256, 257, 4096, 262144, 262145}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string encoded = Base64Encode(data);
    EXPECT_EQ(encoded.size(), Base64EncodedLen(n));
    auto decoded = Base64Decode(encoded);
    ASSERT_THAT(decoded, IsOk()) << n;
    EXPECT_EQ(*decoded, data) << n;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
}

TEST(Base64, EncodeToAppends) {
  std::string out = "data:";
  Base64EncodeTo("foob", out);
  EXPECT_EQ(out, "data:Zm9vYg==");
}

TEST(Base64, DecodeRejectsWithOffset) {
  std::string long_text = Base64Encode(std::string(3000, 'x'));
  long_text[1001] = '*';
  const struct {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"Zm!v", 2},             // character outside the alphabet
      {"Zm9v\xc3\xa9Zm9", 4},  // non-ASCII byte
      {"Zm9vZm9v Zm9v", 8},    // no white space
      {"Zm9v\nZm9v", 4},       // not even line breaks
      {"-_-_", 0},             // the URL alphabet is not accepted
      {long_text, 1001},       // found by the main loop, far from the start
      {"Zm9", 0},              // short final quantum: named by its start
      {"Zm9vYg", 4},
      {"Zm9vY", 4},
      {"Zg=", 3},   // "xx=" ends too early: named by the length
      {"=Zm9", 0},  // padding where data must be
      {"Z===", 1},
      {"Zm9v====", 4},
      {"Zg=a", 2},      // "xx=" not followed by "="
      {"Zg==Zm9v", 4},  // anything after the padding
      {"Zg===", 4},
      {"Zm9=", 3},  // non-zero bits before the padding: the one
      {"Zh==", 2},  // text per byte string is the only one accepted
  };
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    EXPECT_THAT(decoded, IsError("illegal base64 data at input byte " + std::to_string(c.offset))) << c.text;
  }
}

// The definition, one 6-bit group at a time: what the block-wise code must
// agree with at every length and offset.
std::string ReferenceEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    for (held += 8; held >= 6; held -= 6) out.push_back(kAlphabet[(bits >> (held - 6)) & 63]);
  }
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, LongTextsMatchTheDefinitionAtEveryLength) {
  // Long texts go through the block-wise code where the processor has it;
  // lengths 0..300 put every block boundary against every tail.
  std::mt19937 rng(7);
  std::string data;
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string encoded = Base64Encode(data);
    ASSERT_EQ(encoded, ReferenceEncode(data)) << n;
    auto decoded = Base64Decode(encoded);
    ASSERT_THAT(decoded, IsOk()) << n;
    ASSERT_EQ(*decoded, data) << n;
    data.push_back(static_cast<char>(rng()));
  }
}

TEST(Base64, EveryByteAtEveryPositionOfALongTextIsJudgedAsAlone) {
  // One character replaced at each position of a 128-character text (whose
  // first blocks the block-wise decoder takes) by each of the 256 bytes: it
  // decodes exactly when the byte is in the alphabet, to the bytes its
  // value gives, and is refused otherwise, at its own offset unless it is
  // the pad.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(11);
  std::string data(96, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string text = Base64Encode(data);
  for (std::size_t pos = 0; pos + 4 < text.size(); ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string bad = text;
      bad[pos] = static_cast<char>(b);
      auto decoded = Base64Decode(bad);
      const auto value = kAlphabet.find(static_cast<char>(b));
      if (b == '=') {
        // Padding where data must be is named by the rules of padding.
        ASSERT_FALSE(decoded) << pos;
        continue;
      }
      if (value == std::string_view::npos) {
        ASSERT_THAT(decoded, IsError("illegal base64 data at input byte " + std::to_string(pos))) << pos << " " << b;
        continue;
      }
      ASSERT_THAT(decoded, IsOk()) << pos << " " << b;
      ASSERT_EQ(Base64Encode(*decoded), bad) << pos << " " << b;
    }
  }
}

// A reader that keeps one buffer appends each frame's bytes to what it
// holds; a bad frame leaves the buffer as it was, not half-written.
TEST(Base64, DecodeToAppendsAndLeavesTheBufferAloneOnFailure) {
  std::string out = "kept:";
  ASSERT_TRUE(Base64DecodeTo("Zm9v", out));
  ASSERT_TRUE(Base64DecodeTo("YmE=", out));
  EXPECT_EQ(out, "kept:fooba");
  EXPECT_THAT(Base64DecodeTo("Zm9vYmFy!A==", out), IsError("illegal base64 data at input byte 8"));
  EXPECT_EQ(out, "kept:fooba");
}

}  // namespace
}  // namespace halvo
