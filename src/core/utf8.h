// Minimal UTF-8 decoding, shared by the JSON writer and the quoting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;    // kReplacement for an invalid sequence
  std::size_t size;  // bytes consumed, at least 1 (an invalid sequence consumes one byte)
  bool valid;
};

// Decodes the rune starting at text[pos]; pos must be < text.size().
// Overlong forms, surrogates and values above U+10FFFF are invalid.
Rune Decode(std::string_view text, std::size_t pos);

// Whether text is UTF-8 throughout, by the same rules as Decode.
bool Valid(std::string_view text);

// Checks text as the beginning of a longer one still to come, from pos
// (which must start a sequence): the offset where the last whole sequence
// ends, or nothing once no continuation could make the text valid. A
// sequence cut short at the end passes while some ending would make it
// valid. Called again with the offset it returned, it goes on from there.
std::optional<std::size_t> ValidSoFar(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of r (which must be a valid scalar value).
void Append(std::string& out, char32_t r);

}  // namespace halvo::utf8
