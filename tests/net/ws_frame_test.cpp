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

std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Heads of every length form, with and without a mask key: what is read,
// that a head cut anywhere short is not read at all, and which heads make a
// plain message under a limit of 70 000.
TEST(FrameHead, ReadsEveryFormAndOnlyWhole) {
  const struct Case {
    std::string name;
    std::string head;
    FrameHead want;
    bool plain;
  } cases[] = {
      {"short text", Bytes({0x81, 0x05}), {true, 0, kOpText, false, 5, true, 2}, true},
      {"empty binary", Bytes({0x82, 0x00}), {true, 0, kOpBinary, false, 0, true, 2}, true},
      {"16-bit length", Bytes({0x81, 0x7E, 0x01, 0x00}), {true, 0, kOpText, false, 256, true, 4}, true},
      {"64-bit length",
       Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}),
       {true, 0, kOpBinary, false, 70000, true, 10},
       true},
      {"16-bit length that fits in 7 bits",
       Bytes({0x81, 0x7E, 0x00, 0x7D}),
       {true, 0, kOpText, false, 125, false, 4},
       false},
      {"64-bit length that fits in 16 bits",
       Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       {true, 0, kOpText, false, 0xFFFF, false, 10},
       false},
      {"64-bit length with its top bit set",
       Bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0x01}),
       {true, 0, kOpText, false, 0x8000000000000001ULL, false, 10},
       false},
      {"over the limit",
       Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x71}),
       {true, 0, kOpText, false, 70001, true, 10},
       false},
      {"masked", Bytes({0x81, 0x83, 1, 2, 3, 4}), {true, 0, kOpText, true, 3, true, 6}, false},
      {"masked, 16-bit length",
       Bytes({0x81, 0xFE, 0x01, 0x00, 1, 2, 3, 4}),
       {true, 0, kOpText, true, 256, true, 8},
       false},
      {"not final", Bytes({0x01, 0x05}), {false, 0, kOpText, false, 5, true, 2}, false},
      {"continuation", Bytes({0x80, 0x05}), {true, 0, 0x0, false, 5, true, 2}, false},
      {"reserved bits", Bytes({0xF1, 0x05}), {true, 7, kOpText, false, 5, true, 2}, false},
      {"ping", Bytes({0x89, 0x00}), {true, 0, kOpPing, false, 0, true, 2}, false},
      {"pong", Bytes({0x8A, 0x01}), {true, 0, kOpPong, false, 1, true, 2}, false},
      {"close", Bytes({0x88, 0x02}), {true, 0, 0x8, false, 2, true, 2}, false},
      {"an opcode that means nothing", Bytes({0x83, 0x00}), {true, 0, 0x3, false, 0, true, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      EXPECT_FALSE(ReadFrameHead(std::string_view(c.head).substr(0, cut)).has_value()) << "cut at " << cut;
    }
    // The payload after the head is not the head's business.
    const auto got = ReadFrameHead(c.head + "payload");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fin, c.want.fin);
    EXPECT_EQ(got->rsv, c.want.rsv);
    EXPECT_EQ(got->opcode, c.want.opcode);
    EXPECT_EQ(got->masked, c.want.masked);
    EXPECT_EQ(got->payload_size, c.want.payload_size);
    EXPECT_EQ(got->valid_length, c.want.valid_length);
    EXPECT_EQ(got->size, c.want.size);
    EXPECT_EQ(IsPlainMessage(*got, 70000), c.plain);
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
