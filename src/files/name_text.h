// File names as the control plane reads and writes them.
//
// Linux names are bytes; the protocol's paths are Unicode text. A name that
// is UTF-8 travels unchanged. Every byte that is not part of a valid UTF-8
// sequence travels as U+0000 followed by its value in two lower-case hex
// digits: b"\xff.conf" is "\u0000ff.conf" in JSON. No name holds a NUL,
// so that form cannot be the name of another file, the mapping is lossless,
// and the text a listing shows reaches the file it listed. Each name has one
// text: an escape of a byte that would be valid UTF-8 where it stands
// ("\u000041" for "A") is refused, so two texts never name one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::files {

// The text of a path or name given as bytes.
std::string PathText(std::string_view bytes);

// The bytes a path text names, or nothing when it holds a NUL that does not
// start an escape, or an escape PathText would not have written.
std::optional<std::string> PathBytes(std::string_view text);

}  // namespace halvo::files
