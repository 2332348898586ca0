// Base64 with the standard alphabet and padding, as the wire carries bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo {

// Appends the base64 form of data to out.
void Base64EncodeTo(std::string_view data, std::string& out);
std::string Base64Encode(std::string_view data);

// Strict decoding: only the standard alphabet, padding required, nothing
// else (no white space). Invalid input fails with a message naming the
// offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

// Length of the base64 text for n bytes.
constexpr std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace halvo
