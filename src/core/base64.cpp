#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace halvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Stream data frames are encoded on every send, so the encoder works on
// pairs of output characters: one lookup in a 4096-entry table turns twelve
// input bits into two characters, two lookups make a quantum, and each
// quantum is stored with one 4-byte write.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      const auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
      const auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
      // Stored so that a little- or big-endian 16-bit store puts `hi` first.
      if constexpr (std::endian::native == std::endian::little) {
        pairs[i] = static_cast<std::uint16_t>(hi | (lo << 8));
      } else {
        pairs[i] = static_cast<std::uint16_t>((hi << 8) | lo);
      }
    }
  }
};
constexpr PairTable kPairs;

// Decoding tables, one per position in the quantum, holding each
// character's six bits already shifted into place. Every character outside
// the alphabet (the pad included) maps to all ones, so OR-ing the four
// entries of a quantum leaves a bit above bit 23 set exactly when one of
// them is bad: the loop checks validity without a branch per byte.
constexpr std::uint32_t kBad = 0xFFFFFFFF;
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
  std::array<std::uint8_t, 256> value{};  // 0..63, or 0xFF outside the alphabet
  constexpr DecodeTables() {
    for (auto& t : shifted) t.fill(kBad);
    value.fill(0xFF);
    for (unsigned v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      value[c] = static_cast<std::uint8_t>(v);
      shifted[0][c] = v << 18;
      shifted[1][c] = v << 12;
      shifted[2][c] = v << 6;
      shifted[3][c] = v;
    }
  }
};
constexpr DecodeTables kDecode;

inline std::uint32_t Load3(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

void Encode(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = Load3(in + i);
    const std::uint16_t q[2] = {kPairs.pairs[v >> 12], kPairs.pairs[v & 0xFFF]};
    std::memcpy(out, q, 4);
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
  out[3] = kPad;
}

// Finds the offset to report for text that the fast path refused. It walks
// the text quantum by quantum the way a sequential decoder would, so the
// offsets are those of Go's encoding/base64 in strict mode: a bad
// character's own offset; for a short final quantum, the offset where that
// quantum starts; for "xx=" at the end, the length; for padding followed by
// anything, the offset after the padding; for non-zero bits left over
// before the padding, the offset of the first pad character.
std::size_t FindBadOffset(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t si = 0;
  while (si < n) {
    const std::size_t start = si;
    std::uint8_t vals[4] = {};
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) return start;
      const auto c = static_cast<unsigned char>(text[si++]);
      if (kDecode.value[c] != 0xFF) {
        vals[j] = kDecode.value[c];
        continue;
      }
      if (c != kPad || j < 2) return si - 1;
      if (j == 2) {
        if (si == n) return n;
        if (text[si] != kPad) return si - 1;
        ++si;
      }
      if (si < n) return si;
      if (j == 3 && (vals[2] & 0x03) != 0) return si - 1;
      if (j == 2 && (vals[1] & 0x0F) != 0) return si - 2;
      break;
    }
  }
  // Not reached for text that the fast path refused; stay well-defined.
  return n;
}

Error IllegalAt(std::size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

void Base64EncodeTo(std::string_view data, std::string& out) {
  const std::size_t old = out.size();
  const std::size_t len = Base64EncodedLen(data.size());
  // resize_and_overwrite skips the zero fill that resize would do first.
  // The length is returned explicitly: g++ 12's library hands the callback
  // the new capacity, not the requested size.
  out.resize_and_overwrite(old + len, [&](char* p, std::size_t) {
    Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), p + old);
    return old + len;
  });
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeTo(data, out);
  return out;
}

Result<void> Base64DecodeTo(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  if (n == 0) return Ok();
  if (n % 4 != 0) return Fail(IllegalAt(FindBadOffset(text)));

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t pad = (in[n - 1] == kPad) + (in[n - 2] == kPad && in[n - 1] == kPad);
  const std::size_t len = n / 4 * 3 - pad;
  const auto& t = kDecode.shifted;

  bool ok = true;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + len, [&](char* p, std::size_t) {
    p += old;
    // Every quantum but the last holds four alphabet characters. Bad input
    // is rare, so its marker bits are gathered over the whole loop and
    // checked once at the end.
    std::uint32_t bad = 0;
    const unsigned char* q = in;
    const unsigned char* const last = in + n - 4;
    for (; q < last; q += 4, p += 3) {
      const std::uint32_t v = t[0][q[0]] | t[1][q[1]] | t[2][q[2]] | t[3][q[3]];
      bad |= v;
      p[0] = static_cast<char>(v >> 16);
      p[1] = static_cast<char>(v >> 8);
      p[2] = static_cast<char>(v);
    }
    // The last quantum may end in one or two pad characters; the bits they
    // stand in for must be zero so that every byte string has one text.
    std::uint32_t v = t[0][q[0]] | t[1][q[1]];
    if (pad == 0) {
      v |= t[2][q[2]] | t[3][q[3]];
    } else if (pad == 1) {
      v |= t[2][q[2]];
      bad |= (v & 0xFF) != 0 ? kBad : 0;
    } else {
      bad |= (v & 0xFFFF) != 0 ? kBad : 0;
    }
    bad |= v;
    p[0] = static_cast<char>(v >> 16);
    if (pad < 2) p[1] = static_cast<char>(v >> 8);
    if (pad < 1) p[2] = static_cast<char>(v);
    ok = (bad >> 24) == 0;
    return old + len;
  });
  if (!ok) {
    out.resize(old);
    return Fail(IllegalAt(FindBadOffset(text)));
  }
  return Ok();
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (auto r = Base64DecodeTo(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace halvo
