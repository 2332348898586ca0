// Base64 with the standard alphabet and padding, as the wire carries bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo {

// Appends the base64 form of data to out, growing it once.
void Base64EncodeTo(std::string_view data, std::string& out);
std::string Base64Encode(std::string_view data);

// Strict decoding: only the standard alphabet, padding required, nothing
// else (no white space, no line breaks), and the unused bits before the
// padding must be zero, so that each byte string has exactly one accepted
// text. Invalid input fails with "illegal base64 data at input byte N",
// N being (as in Go's encoding/base64) the offset of the bad character, the
// start of a final group that is cut short, or the first pad character of a
// group whose padding or unused bits are wrong. Thread-safe.
Result<std::string> Base64Decode(std::string_view text);
// The same, appended to out: a reader of many frames decodes into one
// buffer it keeps. On failure out is as it was.
Result<void> Base64DecodeTo(std::string_view text, std::string& out);

// Length of the base64 text for n bytes.
constexpr std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace halvo
