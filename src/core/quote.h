// Double-quoted text with escapes, the "%q" of messages: `"a\"b\n"`.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Quotes text: surrounding double quotes; backslash and double quote
// escaped; \a \b \f \n \r \t \v as such; other control and non-printable
// characters as \xHH (below 0x80), \uHHHH or \UHHHHHHHH; bytes that are not
// valid UTF-8 as \xHH; printable Unicode kept as it is. This is Go's
// strconv.Quote, except that printability is decided without Unicode
// tables: escaped are the C0 and C1 controls, spaces other than U+0020,
// U+2028/U+2029, the common invisible format characters (soft hyphen,
// zero-width and bidirectional controls, byte order mark, ...), private-use
// code points, noncharacters and the empty planes 4 to 13 and 14 (save its
// variation selectors); other code points, unassigned ones included, are kept.
std::string Quote(std::string_view text);

}  // namespace halvo
