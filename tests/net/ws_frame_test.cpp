#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace halvo::net {
namespace {

// Reads a frame the way a server does: header, length, key, then the
// payload unmasked byte by byte.
struct Parsed {
  unsigned char first = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::string payload;
};
Parsed Parse(const std::string& frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  Parsed out;
  out.first = p[0];
  out.masked = (p[1] & 0x80) != 0;
  std::size_t at = 2;
  out.length = p[1] & 0x7F;
  if (out.length == 126) {
    out.length = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (out.length == 127) {
    out.length = 0;
    for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | p[2 + i];
    at = 10;
  }
  const unsigned char* key = p + at;
  at += 4;
  for (std::size_t i = at; i < frame.size(); ++i) out.payload.push_back(static_cast<char>(p[i] ^ key[(i - at) % 4]));
  return out;
}

// Every length form (7-bit, 16-bit, 64-bit) at its edges, and payloads
// whose length is no multiple of the key or of the eight bytes masked at
// once, appended after what the buffer already holds.
TEST(MaskedTextFrame, CarriesEveryLengthFormAndUnmasksToThePayload) {
  for (std::size_t n : {0, 1, 7, 8, 9, 125, 126, 127, 65535, 65536, 70001}) {
    std::string payload;
    for (std::size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>(i * 31 % 251));
    std::string out = "before";
    AppendMaskedTextFrame(out, payload, 0xA1B2C3D4);
    ASSERT_EQ(out.substr(0, 6), "before");
    const Parsed f = Parse(out.substr(6));
    EXPECT_EQ(f.first, 0x81) << n;
    EXPECT_TRUE(f.masked) << n;
    EXPECT_EQ(f.length, n);
    EXPECT_EQ(f.payload, payload) << n;
    const std::size_t head = n < 126 ? 6 : n <= 65535 ? 8 : 14;
    EXPECT_EQ(out.size(), 6 + head + n);
  }
}

TEST(MaskKeys, ComeFreshAcrossPoolRefills) {
  MaskKeys keys;
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 300; ++i) seen.push_back(keys.Next());
  std::sort(seen.begin(), seen.end());
  // 300 random 32-bit keys repeat with a chance of about 1 in 100 000.
  EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 299);
}

}  // namespace
}  // namespace halvo::net
