// The %q quoting of messages, which carry names and text from outside into
// logs and wire errors. Quoting is reversible (an unquoting written here
// from the escape rules gives back the bytes), and what it writes is
// printable UTF-8: no control character can reach a log line through it.
#include <optional>

#include "core/quote.h"
#include "core/utf8.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for double-quoted text, the escapes Quote writes.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    std::size_t digits = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    if (i + digits > q.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = HexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      halvo::utf8::Append(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  const std::string quoted = halvo::Quote(text);

  auto back = Unquote(quoted);
  FUZZ_CHECK(back && *back == text);

  for (std::size_t i = 0; i < quoted.size();) {
    auto r = halvo::utf8::Decode(quoted, i);
    FUZZ_CHECK(r.valid);
    FUZZ_CHECK(r.value >= 0x20 && r.value != 0x7F && !(r.value >= 0x80 && r.value < 0xA0));
    FUZZ_CHECK(r.value != 0x2028 && r.value != 0x2029);
    i += r.size;
  }
  return 0;
}
