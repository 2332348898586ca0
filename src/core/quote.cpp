#include "core/quote.h"

#include "core/utf8.h"

namespace halvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a valid rune at or above U+00A0 is shown as it is. The point of
// quoting is that the reader sees exactly which characters a text holds, so
// characters that print as nothing or as blank space other than U+0020 are
// escaped; everything else is kept. Without Unicode tables this is an
// approximation of Go's strconv.IsPrint: it escapes the non-ASCII spaces,
// the line and paragraph separators, the invisible format characters in
// common use, private-use code points, noncharacters, and the planes that
// hold no characters at all; code points that are merely unassigned inside
// the populated planes are kept.
bool IsPrintableNonAscii(char32_t r) {
  // Spaces other than U+0020 (Unicode category Zs).
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return false;
  }
  // Line and paragraph separators (Zl, Zp).
  if (r == 0x2028 || r == 0x2029) return false;
  // Format characters (Cf): soft hyphen, Arabic number marks, zero-width
  // characters and joiners, bidirectional controls, invisible operators,
  // the byte order mark and the interlinear annotation marks.
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 || r == 0x891 ||
      r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // Private use areas (Co).
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Noncharacters: U+FDD0..U+FDEF and the last two code points of every plane.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  // Planes 4 to 13 are empty; plane 14 holds only the tag characters (Cf)
  // and the variation selectors U+E0100..U+E01EF (marks, printable).
  if (r >= 0x40000 && r < 0xE0000) return false;
  if (r >= 0xE0000 && !(r >= 0xE0100 && r <= 0xE01EF)) return false;
  return true;
}

void AppendHex(std::string& out, char32_t r, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    const utf8::Rune rune = utf8::Decode(text, pos);
    if (!rune.valid) {
      // A byte that does not start valid UTF-8 is shown as that byte.
      out += "\\x";
      AppendHex(out, b, 2);
      pos += rune.size;
      continue;
    }
    const char32_t r = rune.value;
    if (r >= 0xA0 && IsPrintableNonAscii(r)) {
      out.append(text.substr(pos, rune.size));
      pos += rune.size;
      continue;
    }
    pos += rune.size;
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace halvo
