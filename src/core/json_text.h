// JSON text kept as it was written.
//
// Parsing into a DOM and writing it again changes what a peer sent: "1.0"
// becomes "1", integers beyond 64 bits lose digits, and escapes are
// re-chosen. Payloads that the agent passes on (request params forwarded to
// a plugin, a provider's inspect document) must reach the other side as
// written, so these functions check JSON text with a scanner of their own and
// only ever remove the white space between tokens.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvo::json {

// Deepest nesting accepted when parsing; deeper input is a decoding error.
inline constexpr std::size_t kMaxDepth = 2000;

// Checks that text is exactly one JSON value (white space around it
// allowed, nesting up to kMaxDepth) and returns it without the white space
// outside strings. Numbers, literals and string escapes are copied byte for
// byte; the only change inside strings is that bytes which are not valid
// UTF-8 become U+FFFD, so that the result is always valid JSON text.
// Failures read "json: <what> at offset <n>".
Result<std::string> CompactText(std::string_view text);

// One member of a JSON object as it appears in the text.
struct MemberText {
  // The key as written, quotes and escapes included.
  std::string_view key;
  // The whole member, from the key's opening quote to the value's last byte.
  std::string_view member;
  // The value, exactly as written.
  std::string_view value;
};

// What ObjectMembers fails with for valid JSON that is not an object.
inline const Error kErrNotObject{"json: not a JSON object"};

// Checks that text is one JSON object (as CompactText does) and returns its
// top-level members in document order. Valid JSON that is not an object
// fails with kErrNotObject.
Result<std::vector<MemberText>> ObjectMembers(std::string_view text);

// The text of a key as returned in MemberText::key, escapes resolved.
Result<std::string> KeyText(std::string_view quoted);

// The text with every "\\u" escape of a lone UTF-16 surrogate (a high one not
// followed by a low one, or a low one on its own) replaced by "\\ufffd", or
// nothing when there is none. Encoders of languages whose strings are UTF-16
// write such escapes for file names that are not valid Unicode; like common
// JSON decoders, the agent reads them as U+FFFD instead of refusing the
// message. The replacement has the same length, so offsets stay true.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

}  // namespace halvo::json
