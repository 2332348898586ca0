#include "files/name_text.h"

#include "core/utf8.h"

namespace halvo::files {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string PathText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Rune r = utf8::Decode(bytes, i);
    if (r.valid && bytes[i] != '\0') {
      out.append(bytes.substr(i, r.size));
    } else {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += '\0';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
    i += r.valid ? r.size : 1;
  }
  return out;
}

std::optional<std::string> PathBytes(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  // One text per name: only the form PathText writes is taken.
  if (PathText(out) != text) return std::nullopt;
  return out;
}

}  // namespace halvo::files
