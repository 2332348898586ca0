#include "runtime/records.h"

#include <string_view>

#include "core/utf8.h"
#include "runtime/errors.h"

namespace halvo::runtime {
namespace {

constexpr std::size_t kMaxNameBytes = 128;

// Unicode white space, not only ASCII: a name made of no-break spaces or
// ideographic spaces is as blank to a person as one made of blanks.
bool isSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text without leading and trailing white space. Bytes that are not
// valid UTF-8 count as content.
std::string_view trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Rune r = utf8::Decode(text, pos);
    if (!r.valid || !isSpace(r.value)) {
      if (begin == text.size()) begin = pos;
      end = pos + r.size;
    }
    pos += r.size;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

Result<void> Spec::Validate() const {
  if (auto r = type.Validate(); !r) return r;
  const std::string_view trimmed = trimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return Fail(WrapSuffix(ErrInvalidSpec, "name must be 1-128 non-blank characters"));
  }
  return Ok();
}

}  // namespace halvo::runtime
