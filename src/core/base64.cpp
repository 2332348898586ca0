#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Data frames of downloads and terminals are mostly base64, so where the
// processor has AVX2 the bulk of a text goes 24 bytes (32 characters) at a
// time, after W. Mula and D. Lemire, "Faster Base64 Encoding and Decoding
// Using AVX2 Instructions" (2018). The scalar code does the ends, and
// decides about every block the vector code does not accept, so both give
// the same bytes and the same errors.
bool HasAvx2() {
  static const bool kHas = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHas;
}

// AVX-512 with byte permutes (VBMI): one permute spreads 48 bytes over 64,
// one multishift cuts the 6-bit values, one permute looks up the alphabet.
bool HasAvx512Vbmi() {
  static const bool kHas = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return kHas;
}

// Encodes whole 48-byte blocks; returns the input bytes done (the output
// holds 4/3 of that). The load is masked to the block, so it reads nothing
// past it.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t EncodeBlocks64(const unsigned char* in,
                                                                                  std::size_t n, char* out) {
  // Each 4 output characters take the bytes b, a, c, b of their group a b c
  // (a first), so that every character's 6 bits lie in one 64-bit lane at
  // the offsets the multishift names: 10, 4, 22, 16 in each 32-bit half.
  const __m512i spread =
      _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213, 0x16171516,
                        0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  constexpr __mmask64 kBlock = (__mmask64{1} << 48) - 1;
  // The unmasked forms leave an undefined source that GCC 12 warns about.
  constexpr __mmask64 kAll = ~__mmask64{0};
  std::size_t i = 0;
  for (; n - i >= 48; i += 48, out += 64) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(kBlock, in + i);
    const __m512i values =
        _mm512_maskz_multishift_epi64_epi8(kAll, shifts, _mm512_maskz_permutexvar_epi8(kAll, spread, bytes));
    // The permute reads the low 6 bits of each index only.
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(kAll, values, alphabet));
  }
  return i;
}

// Spreads each 3-byte group of a lane over four bytes holding one 6-bit
// value each, in text order. Each 128-bit lane must hold its 12 input
// bytes at offsets 4..15 (lower lane) and 0..11 (upper lane).
__attribute__((target("avx2"))) inline __m256i EncodeSpread(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Turns 6-bit values into alphabet characters: an offset per range
// (A-Z, a-z, 0-9, '+', '/') picked by a shuffle.
__attribute__((target("avx2"))) inline __m256i EncodeTranslate(__m256i values) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole 24-byte blocks while 28 bytes can be read; returns the
// input bytes done (the output holds 4/3 of that).
__attribute__((target("avx2"))) std::size_t EncodeBlocks(const unsigned char* in, std::size_t n, char* out) {
  if (n < 28) return 0;
  // Each load starts 4 bytes before its block, so that both lanes hold
  // their bytes where EncodeSpread wants them; the first block has nothing
  // before it and is loaded from a copy.
  alignas(32) unsigned char first[32] = {};
  std::memcpy(first + 4, in, 28);
  __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  std::size_t i = 0;
  for (;;) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), EncodeTranslate(EncodeSpread(v)));
    i += 24;
    out += 32;
    if (n - i < 28) return i;
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
  }
}

// Decodes whole 32-character blocks of alphabet characters while at least
// 16 characters follow the block (the store writes 8 bytes past the 24 it
// makes, which the following output holds). Stops at the first block with
// anything else in it, pad included; returns the characters done.
__attribute__((target("avx2"))) std::size_t DecodeBlocks(const unsigned char* in, std::size_t n, char* out) {
  // Validity by nibbles: a character is in the alphabet exactly when the
  // entries for its low and its high nibble share no bit.
  const __m256i lo_bits = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_bits = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a valid character to get its value, by high nibble;
  // '/' shares its high nibble with '+' and takes entry 1.
  const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  std::size_t i = 0;
  for (; n - i >= 48; i += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    // Bytes of 0x80 and above keep their top bit in `text`, not in the
    // nibbles: their high nibble (8..F) is refused by hi_bits.
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_bits, lo), _mm256_shuffle_epi8(hi_bits, hi))) break;
    const __m256i index = _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(roll, index));
    // Four 6-bit values to 24 bits per 32-bit word, then the three bytes
    // of each word in text order, then the lanes' 12 bytes side by side.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    words = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
  }
  return i;
}
#endif

void Encode(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasAvx512Vbmi()) {
    i = EncodeBlocks64(in, n, out);
    out += i / 3 * 4;
  }
  if (HasAvx2()) {
    const std::size_t done = EncodeBlocks(in + i, n - i, out);
    i += done;
    out += done / 3 * 4;
  }
#endif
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
#if defined(__x86_64__)
    if (HasAvx2()) {
      const std::size_t done = DecodeBlocks(in, n, p);
      q += done;
      p += done / 4 * 3;
    }
#endif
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
