/*
 * Trims and folds text without allocating, except for the lowered copy: the trimmers return views
 * into the caller's bytes, so these last only as long as that text.
 */
#include "core/strings.h"

#include <algorithm>

#include "core/utf8.h"

namespace halvo {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const auto first = text.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  // Some byte lies outside cutset here, so the last search cannot fail: " ab " gives first 1, last
  // 2, length 2.
  return text.substr(first, text.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimSpace(std::string_view text) { return Trim(text, kAsciiSpace); }

std::string_view TrimUnicodeSpace(std::string_view text) {
  // begin at text.size() means no content seen yet; pos never reaches that value inside the loop.
  // Blank or empty text leaves begin >= end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Rune r = utf8::Decode(text, pos);
    if (!r.valid || !IsUnicodeSpace(r.value)) {
      if (begin == text.size()) begin = pos;
      // Moves past each content rune, so inner spaces stay and only trailing ones fall outside.
      end = pos + r.size;
    }
    pos += r.size;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), LowerAscii);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, LowerAscii, LowerAscii);
}

}  // namespace halvo
