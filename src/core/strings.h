// Small text helpers shared by every module: trimming, ASCII case.
//
// Case is ASCII only, deliberately: the texts compared or folded here are
// protocol words, URL schemes, host names, level names and hexadecimal
// digits, where locale-dependent or Unicode case mapping would be wrong
// (and tolower() would depend on the process's locale).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// The ASCII white space of C's isspace: blank, tab, line feed, vertical
// tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// text without the leading and trailing bytes that are in cutset.
std::string_view Trim(std::string_view text, std::string_view cutset);

// text without leading and trailing ASCII white space (kAsciiSpace).
std::string_view TrimSpace(std::string_view text);

// text without leading and trailing Unicode white space (the White_Space
// property: ASCII space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 count as
// content. For text a person reads, where a no-break space is as blank as
// a space.
std::string_view TrimUnicodeSpace(std::string_view text);

// text with 'A'..'Z' turned into 'a'..'z'; every other byte kept.
std::string ToLower(std::string_view text);

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace halvo
