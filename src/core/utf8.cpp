#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace halvo::utf8 {

Rune Decode(std::string_view text, std::size_t pos) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparison below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Rune invalid{kReplacement, 1, false};
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // need excludes the lead byte, so pos + need is the last index read.
  if (pos + need >= text.size()) return invalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 yields 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, need + 1, true};
}

namespace {

// The length of the sequence lead starts, or 0 for a byte no sequence
// starts with.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether tail, a sequence cut short, has an ending that makes it valid.
// Only the first two bytes of a sequence are constrained beyond being
// continuation bytes, so trying every second byte is enough.
bool CouldBeCompleted(std::string_view tail) {
  const std::size_t need = SequenceLength(static_cast<unsigned char>(tail[0]));
  if (need <= tail.size()) return false;
  std::string whole(tail);
  whole.resize(need, '\x80');
  for (unsigned c = 0x80; c <= 0xBF; ++c) {
    if (tail.size() == 1) whole[1] = static_cast<char>(c);
    if (Decode(whole, 0).valid) return true;
    if (tail.size() > 1) break;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> ValidSoFar(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    // Most text a peer sends is ASCII: eight bytes at a time while no byte
    // has its high bit set.
    if (pos + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + pos, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    const Rune r = Decode(text, pos);
    if (!r.valid) {
      if (CouldBeCompleted(text.substr(pos))) return pos;
      return std::nullopt;
    }
    pos += r.size;
  }
  return pos;
}

bool Valid(std::string_view text) {
  const auto checked = ValidSoFar(text, 0);
  return checked && *checked == text.size();
}

// r is not checked: a surrogate would become three bytes that Decode refuses.
void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace halvo::utf8
