// Double-quoted text with escapes, the "%q" of messages: `"a\"b\n"`.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Quotes text: surrounding double quotes; backslash and double quote
// escaped; \a \b \f \n \r \t \v as such; other control and non-printable
// characters as \xHH (below 0x80), \uHHHH or \UHHHHHHHH; bytes that are not
// valid UTF-8 as \xHH; printable Unicode kept as it is.
std::string Quote(std::string_view text);

}  // namespace halvo
