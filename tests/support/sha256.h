// The SHA-256 of some bytes in lower-case hexadecimal, as checksums are
// written on the wire and in release notes.
#pragma once

#include <string>
#include <string_view>

namespace halvo::testsupport {

std::string Sha256Hex(std::string_view data);

}  // namespace halvo::testsupport
